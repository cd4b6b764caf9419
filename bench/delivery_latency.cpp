// End-to-end delivery through the real agent program: send_to_agent in this process, the event on
// a listening `kiv poll` child's standard output, one message at a time. Then the spool path:
// sends to an agent that has no listener, timed per call.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "support/agent_home.h"
#include "support/timed_kiv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;

}  // namespace

int main() {
    vyr::test::AgentHome home;
    const std::string id = "listening";
    vyr::test::TimedKiv agent(vyr::test::poll_args(id, 500), home.options());
    if (!vyr::test::wait_until_listening(id, 60000)) {
        std::printf("the agent did not start listening\n%s", agent.err().c_str());
        return 1;
    }

    std::vector<double> direct;
    int lost = 0;
    for (int i = 0; i < kMessages; ++i) {
        const auto start = Clock::now();
        vyr::common::send_to_agent(id, "bench", "m-" + std::to_string(i));
        if (!agent.wait_for_lines(static_cast<std::size_t>(i + 1 - lost), 30000)) {
            ++lost;
            continue;
        }
        direct.push_back(vyr::bench::ms_between(start, agent.lines().back().mono));
    }

    std::vector<double> spooled;
    for (int i = 0; i < kMessages; ++i) {
        const auto start = Clock::now();
        vyr::common::send_to_agent("not-listening", "bench", "q-" + std::to_string(i));
        spooled.push_back(vyr::bench::ms_between(start, Clock::now()));
    }
    const auto queued = vyr::common::peek_messages("not-listening", vyr::common::kivery_dir());

    std::printf("delivery latency, %d messages one at a time\n\n", kMessages);
    vyr::bench::print_spread_header("path", "ms");
    vyr::bench::print_spread_row("send_to_agent -> event on stdout", vyr::bench::spread_of(direct));
    vyr::bench::print_spread_row("send_to_agent, spool fallback", vyr::bench::spread_of(spooled));
    const std::size_t in_spool = queued ? queued->size() : 0;
    std::printf("\nevents missing: %d; messages in the spool: %zu of %d\n", lost, in_spool, kMessages);
    return lost == 0 && in_spool == static_cast<std::size_t>(kMessages) ? 0 : 1;
}
