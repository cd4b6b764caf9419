#pragma once
// Waking a running poll loop: a connection to its listener that ends the loop's current wait, so a
// change made from outside (a stop, a pulse) is seen within a turn. The knock carries the token the
// loop keeps in its perch (readable by its owner only): a listener that refuses peers it cannot
// place (VYR_STRICT_PEERS) still takes a knock that shows it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/kivery.h"

namespace vyr::common {

/// How long a waker waits for the listener to accept.
inline constexpr std::chrono::milliseconds kWakeConnectTimeout{500};

/// A new token: 128 bits from the system's random source, in hex.
std::string new_wake_token();

/// <perch>/.wake-token: the running loop's token.
Path wake_token_path(const Path& perch);

/// Replaces the token file in one step (a waker never reads half a token); on POSIX the file is
/// readable by its owner only. False when it could not be written.
bool publish_wake_token(const Path& perch, std::string_view token);

/// The token the agent's loop published; none when there is none.
std::optional<std::string> read_wake_token(std::string_view id);

/// The wire text of a knock with this token.
std::string wake_text(std::string_view token);

/// The bytes a knock writes: one frame holding wake_text.
std::string wake_frame(std::string_view token);

/// Connects to the agent's listener, writes the knock with the agent's token (nothing when it has
/// none) and waits for the listener to close, after the checks a send makes (loopback address,
/// registered process alive and owning the port). Best effort: true when a listener was reached.
bool wake_agent(std::string_view id);

}  // namespace vyr::common
