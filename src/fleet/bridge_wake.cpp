#include "fleet/bridge_wake.h"

#include <chrono>
#include <string>

#include "common/home_files.h"
#include "fleet/fleet_store.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/interrupt.h"

namespace vyr::fleet {
namespace {

common::Path wake_file(const common::Path& kivery) { return kivery / ".bridge-wake"; }
common::Path waits_file(const common::Path& kivery) { return kivery / ".bridge-waits"; }

// Nudges queue up while the bridge publishes a wave. A full queue drops the next connection's
// first packet, and its sender then waits out the connect's time-out (200 ms, 1 s for the resend):
// with a queue of 64, four senders lost half their time so. The system caps the length at its own
// limit (4096 on Linux by default).
constexpr int kNudgeBacklog = 4096;

// Ends what show_waiting began: senders no longer nudge.
void stop_waiting(BridgeWake& wake) {
    if (!wake.waiting_shown) return;
    (void)common::write_home_file(wake.waits_file, "");
    wake.waiting_shown = false;
}

}  // namespace

std::expected<BridgeWake, Error> open_bridge_wake(const common::Path& kivery) {
    auto listener = platform::listen_loopback(kNudgeBacklog);
    if (!listener) return std::unexpected(listener.error());
    const auto port = platform::local_port(*listener);
    if (!port) return std::unexpected(port.error());
    BridgeWake wake{std::move(*listener), wake_file(kivery), waits_file(kivery)};
    if (auto written = common::write_home_file(wake.file, std::to_string(*port)); !written) {
        return std::unexpected(written.error());
    }
    // Empty: not waiting yet. A file that cannot be made leaves senders without the sign: the
    // bridge then finds their rows at its next look of its own.
    (void)common::write_home_file(wake.waits_file, "");
    // An interrupt may land on any thread of the process; the knock ends the wait of the one that
    // looks at the stop request.
    platform::wake_on_interrupt(*port);
    return wake;
}

void show_waiting(BridgeWake& wake) {
    (void)common::write_home_file(wake.waits_file, "waiting\n");
    wake.waiting_shown = true;
}

bool ready_to_wait(BridgeWake& wake, const common::SqliteDb& outbox, std::int64_t relayed_through) {
    show_waiting(wake);
    // A read that fails finds nothing: the bridge waits, shown as waiting, and a nudge or its next
    // look of its own brings it back. Rows the relay read and left (a publish failed) wait for its
    // next turn.
    if (!unsent_after(outbox, relayed_through).value_or(false)) return true;
    stop_waiting(wake);
    return false;
}

bool wait_for_nudge(BridgeWake& wake, int timeout_ms) {
    bool nudged = false;
    for (int wait = timeout_ms; platform::poll_readable(wake.listener, wait); wait = 0) {
        auto connection = platform::accept_connection(wake.listener);
        if (!connection) break;
        nudged = true;
    }
    stop_waiting(wake);
    return nudged;
}

void close_bridge_wake(BridgeWake& wake) {
    platform::wake_on_interrupt(0);
    (void)platform::remove_file(wake.waits_file);
    (void)platform::remove_file(wake.file);
    platform::close_socket(wake.listener);
}

void nudge_bridge(const common::Path& kivery) {
    // A bridge at work reads the outbox before it waits again.
    const auto sign = platform::file_stamp(waits_file(kivery));
    if (sign && sign->size > 0) knock_on_bridge(kivery);
}

void knock_on_bridge(const common::Path& kivery) {
    const auto text = platform::read_file(wake_file(kivery));
    if (!text || text->empty() || text->size() > 5) return;
    const auto address = platform::parse_socket_address("127.0.0.1:" + *text);
    if (!address) return;
    // A bridge that died left its file behind: the port refuses at once, or (taken by another
    // program since) accepts a connection that is closed unused.
    (void)platform::connect_with_timeout(*address, std::chrono::milliseconds(200));
}

}  // namespace vyr::fleet
