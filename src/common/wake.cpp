/*
 * Wakes a listening agent over a socket connection that carries a token instead of a message.
 * Publishing puts the token in a file in the perch folder; wake_agent looks up the agent's
 * address, connects, reads that file and sends the token behind a fixed prefix with an empty
 * sender. The token's file and the prefix are what both sides must agree on.
 */
#include "common/wake.h"

#include <array>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/send.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/sockets.h"

namespace vyr::common {
namespace {

constexpr std::string_view kWakePrefix = "__WAKE__:";
constexpr std::size_t kTokenHexDigits = 32;

// Exactly 32 lowercase hex digits pass; a trailing line feed makes 33 characters and fails.
bool is_token(std::string_view text) {
    return text.size() == kTokenHexDigits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string new_wake_token() { return platform::random_hex(kTokenHexDigits); }

Path wake_token_path(const Path& perch) { return perch / ".wake-token"; }

bool publish_wake_token(const Path& perch, std::string_view token) {
    const Path target = wake_token_path(perch);
    Path temporary = target;
    // The pid keeps processes publishing to one perch apart: pid 412 writes ".wake-token.412.tmp",
    // and only a fully written file is renamed over the target.
    temporary += "." + std::to_string(platform::current_pid()) + ".tmp";
    (void)platform::remove_file(temporary);
    if (!platform::write_new_file(temporary, token)) return false;
    if (platform::rename_replacing(temporary, target)) return true;
    (void)platform::remove_file(temporary);
    return false;
}

std::optional<std::string> read_wake_token(std::string_view id) {
    auto text = platform::read_file(wake_token_path(perch_dir(id)));
    if (!text || !is_token(*text)) return std::nullopt;
    return std::move(*text);
}

std::string wake_text(std::string_view token) { return wire_text("", std::string(kWakePrefix) + std::string(token)); }

std::string wake_frame(std::string_view token) {
    // A frame that cannot be built comes back as an empty string, not an error.
    return frame_bytes("", std::string(kWakePrefix) + std::string(token)).value_or(std::string());
}

bool wake_agent(std::string_view id) {
    const Path kivery = kivery_dir();
    const auto row = lookup_agent(id, kivery);
    if (!row) return false;
    const auto address = checked_listener_address(*row, id, kivery);
    if (!address) return false;
    auto connection = platform::connect_with_timeout(*address, kWakeConnectTimeout);
    if (!connection) {
        forget_if_gone(id, row->address, kivery);
        return false;
    }
    // Connecting had its own time-out; this deadline is shared by the write and the wait below.
    const auto deadline = std::chrono::steady_clock::now() + kWakeConnectTimeout;
    // A loop that published no token (an older one) takes the end of writing with nothing written.
    if (const auto token = read_wake_token(id)) {
        auto stream = socket_stream(*connection, deadline);
        (void)write_frame(stream, "", std::string(kWakePrefix) + *token);
    }
    // The socket stays open until the listener closes its end, so the listener can still tell who we are.
    (void)platform::shutdown_write(*connection);
    std::array<char, 16> scratch;
    // Discards whatever arrives; end of stream and a read error both stop the loop.
    while (platform::read_some(*connection, scratch, deadline).value_or(0) > 0) {
    }
    platform::close_socket(*connection);
    // True means the connection was made, even if writing the token failed.
    return true;
}

}  // namespace vyr::common
