// How long one message takes from send_to_agent to the recipient's wait_for_message, for the
// direct path (small and largest frames) and for the spool fallback. Prints one line per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/send.h"
#include "common/spool.h"
#include "log_switch.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The receiver needs its own thread because the send runs on the calling one. The clock starts
// before that thread is created and stops after the join, so each sample also holds the thread's
// start and end. `received` is written by the receiver and read here only after the join, which
// keeps the unlocked access free of a race.
double direct_round_trip(vyr::common::AgentListener& listener, const std::string& body) {
    std::optional<std::string> received;
    const auto start = Clock::now();
    std::thread receiver([&] {
        // If nothing has come after 30 s the thread ends by itself, so the join cannot hang on a
        // lost message; the loss is printed and the elapsed time still returned.
        const auto until = Clock::now() + 30s;
        while (!received && Clock::now() < until) received = vyr::common::wait_for_message(listener, until);
        if (received) vyr::common::acknowledge_message(listener);
    });
    vyr::common::send_to_agent("bench-b", "bench-a", body);
    receiver.join();
    const double ms = vyr::bench::ms_between(start, Clock::now());
    if (!received) std::printf("message lost\n");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    vyr::test::SandboxHome home;
    (void)vyr::bench::log_switch(argc, argv);
    vyr::bench::print_spread_header("send_to_agent to wait_for_message", "ms");
    {
        // This block ends the listener's life before the fallback runs. One listener serves all
        // three sizes.
        auto listener = vyr::common::bind_listener("bench-b", 500ms);
        if (!listener) {
            std::printf("%s\n", listener.error().c_str());
            return 1;
        }
        for (const auto& [name, size, runs] : {std::tuple{"direct, 100 bytes", std::size_t{100}, 50},
                                               std::tuple{"direct, 1 MiB", std::size_t{1} << 20, 10},
                                               std::tuple{"direct, largest frame (16 MiB)",
                                                          std::size_t{vyr::common::kMaxFrameBytes} - 22, 5}}) {
            const std::string body(size, 'x');
            std::vector<double> samples;
            for (int i = 0; i < runs; ++i) samples.push_back(direct_round_trip(*listener, body));
            vyr::bench::print_spread_row(name, vyr::bench::spread_of(samples));
        }
    }
    // No listener is bound for this recipient here and nobody receives, so the samples time the
    // send call alone. The messages stay queued: the last of the 20 runs adds to 19 earlier ones.
    std::vector<double> samples;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        vyr::common::send_to_agent("bench-nobody", "bench-a", "queued");
        samples.push_back(vyr::bench::ms_between(start, Clock::now()));
    }
    vyr::bench::print_spread_row("spool fallback, not registered", vyr::bench::spread_of(samples));
    return 0;
}
