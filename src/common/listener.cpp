#include "common/listener.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"

namespace vyr::common {
namespace {

// Senders that connected before the registry row went away have already seen their write succeed;
// their frames go to the agent's own spool instead of being dropped with the socket.
void queue_waiting_connections(AgentListener& listener) {
    for (int i = 0; i < kListenBacklog && listener.socket.is_open() && poll_readable(listener.socket, 0); ++i) {
        const auto text = accept_message(listener);
        if (!text) continue;
        const auto [sender, body] = split_delivery_text(*text);
        (void)spool_message(listener.id, sender, body, listener.kivery);
    }
}

void release(AgentListener& listener, bool mark_busy) {
    (void)unregister_agent(listener.id, listener.kivery);
    queue_waiting_connections(listener);
    // Closed now rather than at destruction: a late sender is then refused and falls back to the
    // spool instead of landing in a backlog nobody reads.
    platform::close_socket(listener.socket);
    if (mark_busy) mark_info_busy(listener.info_path);
    listener.released = true;
}

void end_of_life(AgentListener& listener) noexcept {
    try {
        if (!listener.released) release(listener, true);
    } catch (...) {
        // A destructor cannot pass a fatal stop on; the release is best effort here.
    }
    platform::close_socket(listener.socket);
}

}  // namespace

AgentListener::AgentListener(AgentListener&& other) noexcept
    : id(std::move(other.id)),
      kivery(std::move(other.kivery)),
      info_path(std::move(other.info_path)),
      poll_interval_ms(other.poll_interval_ms),
      socket(std::move(other.socket)),
      released(other.released) {
    other.released = true;
}

AgentListener& AgentListener::operator=(AgentListener&& other) noexcept {
    if (this != &other) {
        end_of_life(*this);
        id = std::move(other.id);
        kivery = std::move(other.kivery);
        info_path = std::move(other.info_path);
        poll_interval_ms = other.poll_interval_ms;
        socket = std::move(other.socket);
        released = other.released;
        other.released = true;
    }
    return *this;
}

AgentListener::~AgentListener() { end_of_life(*this); }

std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval) {
    AgentListener listener;
    listener.id = std::string(id);
    listener.kivery = kivery_dir();
    listener.info_path = info_json_path(id);

    auto socket = platform::listen_loopback(kListenBacklog);
    if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error().message);
    listener.socket = std::move(*socket);

    const auto port = platform::local_port(listener.socket);
    if (!port) return std::unexpected("Failed to get local address: " + port.error().message);

    const std::string address = "127.0.0.1:" + std::to_string(*port);
    if (auto registered = register_agent(id, address, listener.kivery); !registered) {
        return std::unexpected("Failed to register address: " + registered.error().message);
    }
    listener.poll_interval_ms = static_cast<std::uint32_t>(poll_interval.count());
    listener.released = false;
    return listener;
}

std::optional<std::string> wait_for_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t remaining =
        deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    const std::int64_t timeout =
        std::max<std::int64_t>(0, std::min<std::int64_t>({remaining, INT_MAX, listener.poll_interval_ms}));
    if (!poll_readable(listener.socket, static_cast<int>(timeout))) return std::nullopt;
    return accept_message(listener);
}

std::optional<std::string> accept_message(const AgentListener& listener) {
    const auto connection = platform::accept_connection(listener.socket);
    if (!connection) return std::nullopt;
    ByteStream stream = socket_stream(*connection, std::chrono::steady_clock::now() + kFrameReadLimit);
    auto text = read_frame(stream);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void release_busy(AgentListener& listener) { release(listener, true); }

void release_quiet(AgentListener& listener) { release(listener, false); }

}  // namespace vyr::common
