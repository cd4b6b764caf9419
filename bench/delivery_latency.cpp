// End-to-end delivery through the real agent program: send_to_agent in this process, the event on
// a listening `kiv poll` child's standard output, one message at a time. Then the spool path:
// sends to an agent that has no listener, timed per call. The floor of the direct path is a process
// of this program that does only the receiving side (accept, read the frame, write it as a line,
// close), fed by connect-and-write from this process and timed the same way; once bare, once with
// the two trust checks of a delivery (who owns the port, who the peer is), the least a delivery
// of this system may do.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/protocol.h"
#include "common/send.h"
#include "common/spool.h"
#include "floors.h"
#include "log_switch.h"
#include "support/agent_home.h"
#include "support/timed_kiv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;
constexpr int kFreshMessages = 200;

// Sends one message at a time and times each from the call to its event; an event that never
// comes counts as lost.
struct DirectRun {
    std::vector<double> ms;
    int lost = 0;
};

void send_and_time(vyr::test::TimedKiv& agent, const std::string& id, int count, DirectRun& run) {
    for (int i = 0; i < count; ++i) {
        const std::size_t expected = agent.line_count() + 1;
        const auto start = Clock::now();
        vyr::common::send_to_agent(id, "bench", "m-" + std::to_string(i));
        if (!agent.wait_for_lines(expected, 30000)) {
            ++run.lost;
            continue;
        }
        run.ms.push_back(vyr::bench::ms_between(start, agent.lines().back().mono));
    }
}

}  // namespace

// An echo floor: the same number of frames, each timed from the connect to its line. The checked
// one also makes the two trust checks every delivery makes.
DirectRun echo_floor_run(const char* self, int count, bool checked) {
    DirectRun run;
    vyr::test::KivOptions options;
    options.program = std::filesystem::absolute(vyr::platform::path_from_utf8(self));
    vyr::test::TimedKiv floor({std::string(checked ? vyr::bench::kCheckedEchoFloor : vyr::bench::kEchoFloor)}, options);
    const auto receiver = checked ? std::optional<std::uint32_t>(floor.pid()) : std::nullopt;
    if (!floor.wait_for_lines(1, 30000)) {
        run.lost = count;
        return run;
    }
    const auto port = floor.lines().front().text.substr(5);
    const auto address = vyr::platform::parse_socket_address("127.0.0.1:" + port);
    for (int i = 0; i < count; ++i) {
        const std::size_t expected = floor.line_count() + 1;
        const std::string text = vyr::common::wire_text("bench", "m-" + std::to_string(i));
        const auto start = Clock::now();
        if (!address || !vyr::bench::send_frame_and_wait_for_close(*address, vyr::bench::frame_with(text), receiver) ||
            !floor.wait_for_lines(expected, 30000)) {
            ++run.lost;
            continue;
        }
        run.ms.push_back(vyr::bench::ms_between(start, floor.lines().back().mono));
    }
    floor.kill();
    return run;
}

int main(int argc, char** argv) {
    if (auto floor = vyr::bench::echo_floor_main(argc, argv)) return *floor;
    vyr::test::AgentHome home;
    const auto log_env = vyr::bench::log_switch(argc, argv);
    const std::string id = "listening";
    vyr::test::TimedKiv agent(vyr::test::poll_args(id, 500), home.options(log_env));
    if (!vyr::test::wait_until_listening(id, 60000)) {
        std::printf("the agent did not start listening\n%s", agent.err().c_str());
        return 1;
    }

    // Right after the agent registered, the registry's file times are too recent to vouch for a
    // remembered row, and every send reads the registry. Later sends to the same agent skip that
    // read while the registry's files stand still.
    const auto listening_since = Clock::now();
    DirectRun fresh;
    send_and_time(agent, id, kFreshMessages, fresh);
    std::this_thread::sleep_until(listening_since + std::chrono::seconds(3));
    DirectRun settled;
    send_and_time(agent, id, kMessages, settled);
    const int lost = fresh.lost + settled.lost;
    const auto& direct = settled.ms;
    const DirectRun echo = echo_floor_run(argv[0], kMessages, false);
    const DirectRun checked = echo_floor_run(argv[0], kMessages, true);

    std::vector<double> spooled;
    for (int i = 0; i < kMessages; ++i) {
        const auto start = Clock::now();
        vyr::common::send_to_agent("not-listening", "bench", "q-" + std::to_string(i));
        spooled.push_back(vyr::bench::ms_between(start, Clock::now()));
    }
    const auto queued = vyr::common::peek_messages("not-listening", vyr::common::kivery_dir());

    // Floors in the same run and on the same files: a loopback hop beside an open-select-close of
    // the registry for the direct path; an open-insert-close of the spool for the fallback.
    const auto kivery = vyr::common::kivery_dir();
    const double hop_us = vyr::bench::loopback_floor_us(200);
    const double lookup_us =
        vyr::bench::sqlite_floor_us(kivery / ".registry", "SELECT address FROM agents WHERE id = 'listening'", 200);
    const double insert_us = vyr::bench::sqlite_floor_us(
        vyr::common::spool_file("not-listening", kivery),
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('b', 'q', 0, 0, 0)", 200);

    std::printf("delivery latency, %d messages one at a time\n\n", kMessages);
    vyr::bench::print_spread_header("path", "ms");
    vyr::bench::print_spread_row("send_to_agent -> event on stdout", vyr::bench::spread_of(direct));
    vyr::bench::print_spread_row("  same, registered < 2 s before", vyr::bench::spread_of(fresh.ms));
    vyr::bench::print_spread_row("send_to_agent, spool fallback", vyr::bench::spread_of(spooled));
    const auto direct_spread = vyr::bench::spread_of(direct);
    const auto fresh_spread = vyr::bench::spread_of(fresh.ms);
    const auto spooled_spread = vyr::bench::spread_of(spooled);
    const auto echo_spread = vyr::bench::spread_of(echo.ms);
    const auto checked_spread = vyr::bench::spread_of(checked.ms);
    vyr::bench::print_spread_row("floor: connect, frame -> echo line", echo_spread);
    vyr::bench::print_spread_row("  same with the trust checks", checked_spread);
    std::printf("\nfloor, direct: a process that accepts, reads the frame, writes it as a line and closes "
                "(%.3f ms); median %.2fx, p99 %.2fx\n",
                echo_spread.median, direct_spread.median / echo_spread.median, direct_spread.p99 / echo_spread.p99);
    std::printf("floor, direct with the trust checks: the same, after the sender's look at who owns the port and "
                "the receiver's look at who the peer is (%.3f ms); median %.2fx, p99 %.2fx\n",
                checked_spread.median, direct_spread.median / checked_spread.median,
                direct_spread.p99 / checked_spread.p99);
    std::printf("loopback hop in one process %.3f ms; median %.1fx\n", hop_us / 1000, direct_spread.median * 1000 / hop_us);
    std::printf("floor, registered < 2 s before: loopback hop + registry open-select-close %.3f ms = %.3f ms; "
                "median %.1fx, p99 %.1fx\n",
                lookup_us / 1000, (hop_us + lookup_us) / 1000, fresh_spread.median * 1000 / (hop_us + lookup_us),
                fresh_spread.p99 * 1000 / (hop_us + lookup_us));
    std::printf("floor, spool fallback: open-insert-close %.3f ms; median %.1fx\n", insert_us / 1000,
                spooled_spread.median * 1000 / insert_us);
    const std::size_t in_spool = queued ? queued->size() : 0;
    std::printf("\nevents missing: %d (floors: %d, %d); messages in the spool: %zu of %d\n", lost, echo.lost,
                checked.lost, in_spool, kMessages);
    std::printf("\n");
    // The least a delivery can cost includes the trust checks: no receiver may hear a peer of another
    // user, no sender may write to a port another process took.
    vyr::bench::target_line("send -> event, from 3 s after listening (median)", direct_spread.median * 1000, "us",
                            checked_spread.median * 1000, 1.5);
    return lost == 0 && in_spool == static_cast<std::size_t>(kMessages) ? 0 : 1;
}
