#pragma once
// How `kiv send` tells the running bridge that the outbox has a new row: the bridge listens on a
// loopback port named in kivery/.bridge-wake, and a sender connects to it once its row is
// committed. The nudge carries nothing; a lost one costs only the wait until the bridge's next
// look at the outbox, which it takes on its own every few seconds. The same port ends the bridge's
// wait when it is asked to stop: by `kiv bridge --stop`, or by Ctrl-C and SIGTERM.
//
// A bridge at work reads the outbox again before it waits, so only a waiting one needs a nudge: it
// shows that it waits by writing into the file kivery/.bridge-waits before that last read, and
// empties it after the wait. A row committed before the sign went up is found by the read; a
// sender that committed later sees the sign and nudges. The file stays while the bridge runs: made
// and removed at each wait, it would move the perch folder, which the bridge watches for agents
// that come and go.
#include <cstdint>
#include <expected>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/sqlite_db.h"
#include "platform/sockets.h"

namespace vyr::fleet {

struct BridgeWake {
    platform::Socket listener;
    common::Path file;
    common::Path waits_file;
    bool waiting_shown = false;
};

/// Listens on a free loopback port and names it in the home's wake file; from then on an interrupt
/// of this process knocks on it too.
std::expected<BridgeWake, Error> open_bridge_wake(const common::Path& kivery);

/// Shows senders that the bridge is about to wait: from now on they nudge. Read the outbox after
/// this, and wait only when it is empty.
void show_waiting(BridgeWake& wake);

/// Shows senders that the bridge is about to wait, then reads the outbox once more: true when no
/// row came after the row `relayed_through` (the last one the relay read), and the bridge may
/// wait for a nudge; false, with the sign taken down again, when one did and the relay should run.
bool ready_to_wait(BridgeWake& wake, const common::SqliteDb& outbox, std::int64_t relayed_through);

/// Waits up to the time-out for a nudge and takes every nudge waiting; true when one came. Ends
/// what show_waiting began: senders no longer nudge.
bool wait_for_nudge(BridgeWake& wake, int timeout_ms);

/// Removes the wake file and stops listening, and interrupts no longer knock.
void close_bridge_wake(BridgeWake& wake);

/// Knocks on the home's bridge's wake port, if one listens: ends its wait, whatever it waits for.
/// Never waits long, never fails the caller.
void knock_on_bridge(const common::Path& kivery);

/// Tells the home's bridge of a new outbox row: knocks if the bridge shows that it waits.
void nudge_bridge(const common::Path& kivery);

}  // namespace vyr::fleet
