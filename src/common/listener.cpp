#include "common/listener.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "platform/env.h"

namespace vyr::common {
namespace {

using Clock = std::chrono::steady_clock;

// Enough to empty a burst of connections in one round without letting a flood starve the loop.
constexpr int kAcceptsPerRound = 64;

// Payloads are read in pieces of this size at most, so one large frame cannot hold the others up.
constexpr std::size_t kReadPiece = 64 * 1024;

void trace_refusal(std::string_view why) {
    if (!trace_enabled()) return;
    const std::string line = "[PEER] connection closed unread: " + std::string(why) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Takes the connections waiting in the backlog: at most `limit`, and none after `until`.
std::vector<platform::Socket> accept_batch(const platform::Socket& listening, int limit, Clock::time_point until) {
    std::vector<platform::Socket> accepted;
    while (static_cast<int>(accepted.size()) < limit && Clock::now() < until) {
        auto connection = platform::accept_connection(listening);
        if (!connection) break;
        accepted.push_back(std::move(*connection));
    }
    return accepted;
}

// Asks the system in one go who holds the other ends; true for each peer that may speak. Those
// that may not are closed unread.
std::vector<bool> admit(std::vector<platform::Socket*> connections) {
    std::vector<const platform::Socket*> ends(connections.begin(), connections.end());
    const auto users = platform::peer_users(ends);
    const bool strict = strict_peers_setting(platform::env_text("VYR_STRICT_PEERS"));
    std::vector<bool> admitted;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        admitted.push_back(peer_admitted(users[i], strict));
        if (admitted.back()) continue;
        trace_refusal(users[i] == platform::PeerUser::other ? "the peer runs as another user"
                                                            : "the peer's user cannot be told and VYR_STRICT_PEERS is set");
        platform::close_with_reset(*connections[i]);
    }
    return admitted;
}

std::vector<platform::Socket> accept_admitted(const platform::Socket& listening, int limit, Clock::time_point until) {
    auto accepted = accept_batch(listening, limit, until);
    std::vector<platform::Socket*> connections;
    for (auto& connection : accepted) connections.push_back(&connection);
    const auto admitted = admit(connections);
    std::vector<platform::Socket> kept;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (admitted[i]) kept.push_back(std::move(accepted[i]));
    }
    return kept;
}

enum class Progress { waiting, whole, failed };

// Takes what has arrived on the connection without waiting for more.
Progress read_arrived_bytes(PendingPeer& peer, std::string& text) {
    for (;;) {
        if (auto frame = decode_frame(peer.received)) {
            if (!*frame) return Progress::failed;
            text = std::move(**frame);
            return Progress::whole;
        }
        const std::size_t wanted = frame_bytes_wanted(peer.received);
        if (peer.received.capacity() < wanted) peer.received.reserve(wanted);
        const std::size_t had = peer.received.size();
        peer.received.resize(had + std::min(wanted - had, kReadPiece));
        const auto got = platform::read_arrived(peer.socket, std::span(peer.received).subspan(had));
        if (!got || (*got && **got == 0)) return Progress::failed;
        peer.received.resize(had + got->value_or(0));
        if (!*got) return Progress::waiting;
    }
}

// A finished connection leaves the pending set: a whole frame joins the arrived ones with its
// connection; anything else is reset, which tells our own sender to queue the message itself.
bool settle(AgentListener& listener, PendingPeer& peer) {
    std::string text;
    switch (read_arrived_bytes(peer, text)) {
        case Progress::waiting: return false;
        case Progress::whole: listener.arrived.push_back(ArrivedFrame{std::move(peer.socket), std::move(text)}); return true;
        case Progress::failed: platform::close_with_reset(peer.socket); return true;
    }
    return true;
}

void drop_expired(AgentListener& listener, Clock::time_point now) {
    std::erase_if(listener.pending, [now](PendingPeer& peer) {
        if (peer.expires > now) return false;
        platform::close_with_reset(peer.socket);
        return true;
    });
}

// The oldest connection is the one closest to its limit, and the most likely to be stalled.
void make_room(AgentListener& listener) {
    if (listener.pending.size() < kMaxPendingPeers) return;
    const auto oldest = std::ranges::min_element(listener.pending, {}, &PendingPeer::expires);
    platform::close_with_reset(oldest->socket);
    listener.pending.erase(oldest);
}

void accept_waiting(AgentListener& listener) {
    for (auto& connection : accept_admitted(listener.socket, kAcceptsPerRound, Clock::time_point::max())) {
        PendingPeer peer{std::move(connection), {}, Clock::now() + kFrameReadLimit};
        if (settle(listener, peer)) continue;
        make_room(listener);
        listener.pending.push_back(std::move(peer));
    }
}

// One poll of the listening socket and every pending connection, until `wake` at the latest.
void serve_round(AgentListener& listener, Clock::time_point wake) {
    std::vector<platform::PollEntry> entries;
    entries.reserve(listener.pending.size() + 1);
    entries.push_back({&listener.socket});
    for (const auto& peer : listener.pending) entries.push_back({&peer.socket});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    if (!platform::poll_sockets(entries, timeout)) return;
    for (std::size_t i = entries.size() - 1; i >= 1; --i) {
        if (entries[i].ready && settle(listener, listener.pending[i - 1])) {
            listener.pending.erase(listener.pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
    if (entries[0].ready) accept_waiting(listener);
}

std::string hand_out(AgentListener& listener) {
    ArrivedFrame frame = std::move(listener.arrived.front());
    listener.arrived.pop_front();
    platform::close_socket(frame.socket);
    return std::move(frame.text);
}

// Whole frames go to the spool while the budget lasts; the rest are reset.
void spool_arrived(AgentListener& listener, Clock::time_point budget_end) {
    while (!listener.arrived.empty()) {
        ArrivedFrame frame = std::move(listener.arrived.front());
        listener.arrived.pop_front();
        const auto [sender, body] = split_delivery_text(frame.text);
        if (Clock::now() < budget_end && spool_message(listener.id, sender, body, listener.kivery)) {
            platform::close_socket(frame.socket);
        } else {
            platform::close_with_reset(frame.socket);
        }
    }
}

// Senders that connected before the registry row went away have already written their frames;
// those that have arrived whole go to the agent's own spool. Whatever is left when the budget is
// spent is reset, and our own senders then queue their messages themselves.
void save_arrived(AgentListener& listener) {
    const auto budget_end = Clock::now() + kReleaseBudget;
    for (auto& peer : listener.pending) {
        if (!settle(listener, peer)) platform::close_with_reset(peer.socket);
    }
    listener.pending.clear();
    spool_arrived(listener, budget_end);
    if (!listener.socket.is_open()) return;
    // Only connections whose frame has arrived whole need their peer placed: stalled ones cost
    // no look at the connection table, which is slow under Wine.
    std::vector<PendingPeer> whole;
    for (auto& connection : accept_batch(listener.socket, kListenBacklog, budget_end)) {
        PendingPeer peer{std::move(connection), {}, budget_end};
        std::string text;
        if (read_arrived_bytes(peer, text) != Progress::whole) {
            platform::close_with_reset(peer.socket);
            continue;
        }
        peer.received = std::move(text);
        whole.push_back(std::move(peer));
    }
    std::vector<platform::Socket*> connections;
    for (auto& peer : whole) connections.push_back(&peer.socket);
    const auto admitted = admit(connections);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (admitted[i]) listener.arrived.push_back(ArrivedFrame{std::move(whole[i].socket), std::move(whole[i].received)});
    }
    spool_arrived(listener, budget_end);
}

void release(AgentListener& listener, bool mark_busy) {
    (void)unregister_agent(listener.id, listener.kivery);
    save_arrived(listener);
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
    listener.pending.clear();
    listener.arrived.clear();
    platform::close_socket(listener.socket);
}

}  // namespace

AgentListener::AgentListener(AgentListener&& other) noexcept
    : id(std::move(other.id)),
      kivery(std::move(other.kivery)),
      info_path(std::move(other.info_path)),
      poll_interval_ms(other.poll_interval_ms),
      socket(std::move(other.socket)),
      released(other.released),
      pending(std::move(other.pending)),
      arrived(std::move(other.arrived)) {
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
        pending = std::move(other.pending);
        arrived = std::move(other.arrived);
        other.released = true;
    }
    return *this;
}

AgentListener::~AgentListener() { end_of_life(*this); }

std::uint32_t slice_limit_ms(std::chrono::milliseconds poll_interval) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(poll_interval.count(), 0, UINT32_MAX));
}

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
    listener.poll_interval_ms = slice_limit_ms(poll_interval);
    listener.released = false;
    return listener;
}

std::optional<std::string> wait_for_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    if (!listener.arrived.empty()) return hand_out(listener);
    if (!listener.socket.is_open()) return std::nullopt;
    const auto now = Clock::now();
    const std::int64_t remaining =
        deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    const std::int64_t timeout =
        std::max<std::int64_t>(0, std::min<std::int64_t>({remaining, INT_MAX, listener.poll_interval_ms}));
    const auto slice_end = now + std::chrono::milliseconds(timeout);
    for (;;) {
        drop_expired(listener, Clock::now());
        auto wake = slice_end;
        for (const auto& peer : listener.pending) wake = std::min(wake, peer.expires);
        serve_round(listener, wake);
        if (!listener.arrived.empty()) return hand_out(listener);
        if (Clock::now() >= slice_end) return std::nullopt;
    }
}

std::optional<std::string> accept_message(const AgentListener& listener) {
    auto admitted = accept_admitted(listener.socket, 1, Clock::time_point::max());
    if (admitted.empty()) return std::nullopt;
    ByteStream stream = socket_stream(admitted.front(), Clock::now() + kFrameReadLimit);
    auto text = read_frame(stream);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool strict_peers_setting(const std::optional<std::string>& value) { return value && !value->empty() && *value != "0"; }

bool peer_admitted(platform::PeerUser user, bool strict) {
    switch (user) {
        case platform::PeerUser::same: return true;
        case platform::PeerUser::other: return false;
        case platform::PeerUser::unknown: return !strict;
    }
    return false;
}

void release_busy(AgentListener& listener) { release(listener, true); }

void release_quiet(AgentListener& listener) { release(listener, false); }

}  // namespace vyr::common
