#pragma once
// Waking a running poll loop: a connection to its listener that closes without a frame ends the
// loop's current wait, so a change made from outside (a stop, a pulse) is seen within a turn.
#include <chrono>
#include <string_view>

namespace vyr::common {

/// How long a waker waits for the listener to accept.
inline constexpr std::chrono::milliseconds kWakeConnectTimeout{500};

/// Connects to the agent's listener and closes without writing, after the checks a send makes
/// (loopback address, registered process alive and owning the port). Best effort: true when a
/// listener was reached.
bool wake_agent(std::string_view id);

}  // namespace vyr::common
