#pragma once
// The waiting agent's loopback listener: a socket on 127.0.0.1 whose address is published in the
// registry, polled by the poll loop on its own thread one bounded slice at a time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kivery.h"
#include "platform/peer_user.h"
#include "platform/sockets.h"

namespace vyr::common {

/// Listen backlog of the agent's socket.
inline constexpr int kListenBacklog = 128;

/// How long an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

/// How many partly read connections the listener keeps at once; a new one pushes out the oldest.
inline constexpr std::size_t kMaxPendingPeers = 32;

/// The memory all partly read frames may take together; past it the largest is reset first. One
/// frame of the largest size fits, with room for small ones beside it.
inline constexpr std::size_t kPendingBytesBudget = 24 * 1024 * 1024;

/// The longest a release spends saving frames that have already arrived.
inline constexpr std::chrono::milliseconds kReleaseBudget{200};

/// An accepted connection whose frame has not arrived whole yet. A peer the system cannot place
/// while VYR_STRICT_PEERS is set may only knock: its frame counts only as a wake-up with the token.
struct PendingPeer {
    platform::Socket socket;
    std::string received;
    std::chrono::steady_clock::time_point expires;
    bool knock_only = false;
};

/// A whole frame not handed out yet; its connection stays open until the frame is shown or stored,
/// so its sender learns from an orderly close that the frame was taken, and from a reset (the
/// process dying included) that it was not.
struct ArrivedFrame {
    platform::Socket socket;
    std::string text;
};

/// An agent's bound and registered listener, owned by its poll loop alone. Destroying one that was
/// never released releases it as release_busy does; a moved-from one does nothing.
struct AgentListener {
    AgentListener() = default;
    AgentListener(AgentListener&& other) noexcept;
    /// The listener held before is ended first, as its destruction would.
    AgentListener& operator=(AgentListener&& other) noexcept;
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;
    ~AgentListener();

    std::string id;
    Path kivery;     // kivery_dir as resolved at bind time
    Path info_path;  // the agent's info.json as resolved at bind time
    std::uint32_t poll_interval_ms = 0;
    platform::Socket socket;
    bool released = true;  // only a bound listener has a registration to give up
    std::vector<PendingPeer> pending;  // read across waits, so a stalled peer holds nobody up
    std::deque<ArrivedFrame> arrived;  // whole frames not handed out yet
    platform::Socket held;  // the connection of the frame handed out last, until it is acknowledged
    std::string wake_token;  // what a knock shows to be let through (published in the perch)
};

/// Binds 127.0.0.1:0, publishes a new wake token in the perch and registers the address. Errors: "Failed to bind TCP listener: ...",
/// "Failed to get local address: ...", "Failed to register address: ...".
std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval);

/// Waits at most one slice (the poll interval, and never past the deadline) for a whole frame
/// and returns its wire text; none when nothing usable arrived in that time, and none at once when
/// an admitted peer closes without sending a byte or any peer knocks with the token (a wake-up). Connections whose frame is still on
/// its way are kept for the next call. The connection of the returned frame is held open: the
/// caller acknowledges it once the message is shown or stored, or refuses it; a held one that is
/// neither by the next call is refused then.
std::optional<std::string> wait_for_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline);

/// Closes the held connection in order: its sender counts the message as taken.
void acknowledge_message(AgentListener& listener);

/// Resets the held connection: its sender queues the message itself.
void refuse_message(AgentListener& listener);

/// The poll interval as the listener keeps it: whole milliseconds, held at the 32-bit maximum
/// rather than cut, so a long interval never becomes a zero wait.
std::uint32_t slice_limit_ms(std::chrono::milliseconds poll_interval);

using platform::poll_readable;

/// True when VYR_STRICT_PEERS asks to refuse peers whose user the system cannot tell:
/// set, and neither empty nor "0".
bool strict_peers_setting(const std::optional<std::string>& value);

/// What a peer may do: send a frame, only knock with the token, or nothing.
enum class Admission { speaks, knocks, refused };

/// Never anything from another user's process; from one the system cannot place, a frame only
/// when not strict (older senders close before they can be placed), else only a knock: the token
/// is readable by the agent's own user alone, so a knock that shows it needs no placing.
Admission peer_admission(platform::PeerUser user, bool strict);

/// Unregisters, keeps the frames that have already arrived whole (spending at most
/// kReleaseBudget), closes the socket and marks the agent busy in its info record. A held frame
/// that was not acknowledged is refused.
void release_busy(AgentListener& listener);

/// As release_busy, without touching the info record.
void release_quiet(AgentListener& listener);

}  // namespace vyr::common
