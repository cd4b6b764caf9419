// One message at a time across two nodes of a fleet on one real nats-server: `kiv send B@n2` run
// in n1's home, timed from its start to the event on the standard output of B (`kiv poll` in n2's
// home). Beside it, in the same run: the floor (a bare JetStream publish-ack and pull through the
// same server) and, for reference, `kiv send B` in B's own home, which pays the same process start.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "fleet_bench.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/timed_kiv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;

struct Run {
    std::vector<double> to_event;
    std::vector<double> send_exit;
    int lost = 0;
};

// Runs `kiv send` in the node's home for each message and times it to B's event.
void send_and_time(const vyr::test::FleetNode& from, vyr::test::TimedKiv& b, const std::string& to,
                   const std::string& tag, Run& run) {
    for (int i = 0; i < kMessages; ++i) {
        const std::size_t expected = b.line_count() + 1;
        const auto start = Clock::now();
        const auto sent = vyr::test::run_kiv({"send", to, tag + std::to_string(i), "--from", "A"}, from.options());
        const auto exited = Clock::now();
        if (sent.status != 0 || !b.wait_for_lines(expected, 30000)) {
            ++run.lost;
            continue;
        }
        run.send_exit.push_back(vyr::bench::ms_between(start, exited));
        run.to_event.push_back(vyr::bench::ms_between(start, b.lines().back().mono));
    }
}

}  // namespace

int main() {
    vyr::test::NatsServer server;
    vyr::test::FleetNode n2("n2", server);
    vyr::test::FleetNode n1("n1", server);
    n1.start_bridge();
    n2.start_bridge();
    vyr::test::TimedKiv b(vyr::test::poll_args("B", 500), n2.options());
    if (!vyr::test::wait_for_roster(n1, "B", "n2", 60000, true)) {
        std::printf("B did not show as listening on n2\n%s", b.err().c_str());
        return 1;
    }
    // Warm both bridges and the agent before the samples.
    Run warm;
    send_and_time(n1, b, "B@n2", "warm ", warm);

    Run fleet;
    send_and_time(n1, b, "B@n2", "fleet ", fleet);
    Run local;
    send_and_time(n2, b, "B", "local ", local);
    const auto floor = vyr::bench::jetstream_round_trips(server.url(), kMessages);
    if (!floor) {
        std::printf("the floor could not be measured through the server\n");
        return 1;
    }

    std::printf("cross-node latency, %d messages one at a time\n\n", kMessages);
    vyr::bench::print_spread_header("path", "ms");
    const auto fleet_spread = vyr::bench::spread_of(fleet.to_event);
    const auto floor_spread = vyr::bench::spread_of(*floor);
    vyr::bench::print_spread_row("kiv send B@n2 (n1) -> event", fleet_spread);
    vyr::bench::print_spread_row("  kiv send B@n2 exits", vyr::bench::spread_of(fleet.send_exit));
    vyr::bench::print_spread_row("kiv send B (n2, local) -> event", vyr::bench::spread_of(local.to_event));
    vyr::bench::print_spread_row("floor: publish-ack + fetch + ack", floor_spread);
    std::printf("\nfleet to floor: median %.1fx, p99 %.1fx\n", fleet_spread.median / floor_spread.median,
                fleet_spread.p99 / floor_spread.p99);
    const auto local_spread = vyr::bench::spread_of(local.to_event);
    std::printf("fleet above a local send: median +%.3f ms (%.1fx the floor)\n",
                fleet_spread.median - local_spread.median,
                (fleet_spread.median - local_spread.median) / floor_spread.median);
    // The floor of the target: what a cross-node send cannot avoid, measured in this run: a local
    // `kiv send` -> event (the process start and the hand-over to a listening agent) plus a bare
    // JetStream publish-ack + fetch.
    const double send_floor = local_spread.median + floor_spread.median;
    std::printf("fleet to a local send plus the floor: median %.2fx (floor %.3f ms)\n",
                fleet_spread.median / send_floor, send_floor);
    const int lost = warm.lost + fleet.lost + local.lost;
    std::printf("events missing: %d\n\n", lost);
    vyr::bench::target_line("cross-node kiv send -> event (median) vs local send + publish-ack + fetch",
                            fleet_spread.median, "ms", send_floor, 1.5);
    return lost == 0 ? 0 : 1;
}
