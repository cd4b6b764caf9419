#pragma once
// How `kiv send` tells the running bridge that the outbox has a new row: the bridge listens on a
// loopback port named in kivery/.bridge-wake, and a sender connects to it once its row is
// committed. The nudge carries nothing; a lost one costs only the wait until the bridge's next
// look at the outbox, which it takes on its own every few seconds. The same port ends the bridge's
// wait when it is asked to stop: by `kiv bridge --stop`, or by Ctrl-C and SIGTERM.
#include <expected>

#include "platform/error.h"
#include "common/kivery.h"
#include "platform/sockets.h"

namespace vyr::fleet {

struct BridgeWake {
    platform::Socket listener;
    common::Path file;
};

/// Listens on a free loopback port and names it in the home's wake file; from then on an interrupt
/// of this process knocks on it too.
std::expected<BridgeWake, Error> open_bridge_wake(const common::Path& kivery);

/// Waits up to the time-out for a nudge and takes every nudge waiting; true when one came.
bool wait_for_nudge(BridgeWake& wake, int timeout_ms);

/// Removes the wake file and stops listening, and interrupts no longer knock.
void close_bridge_wake(BridgeWake& wake);

/// Nudges the home's bridge, if one listens; never waits long, never fails the caller.
void nudge_bridge(const common::Path& kivery);

}  // namespace vyr::fleet
