// What an idle bridge costs: `kiv bridge` joined to a real nats-server with no traffic, its user +
// system CPU over three 30 s windows that start once it has settled, beside an idle `kiv poll` at
// its default interval in the same home over the same windows.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "platform/process.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/timed_kiv.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWindow = 30s;
// The median of three windows is the figure (see median_window).
constexpr int kWindows = 3;

double cpu_of(std::uint32_t pid) { return vyr::platform::process_cpu_seconds(pid).value_or(-1); }

}  // namespace

int main() {
    vyr::test::NatsServer server;
    vyr::test::FleetNode n1("n1", server);
    auto& bridge = n1.start_bridge();
    vyr::test::TimedKiv agent(vyr::test::poll_args("idle", 500), n1.options());
    if (!vyr::test::wait_for_roster(n1, "idle", "n1", 60000, true)) {
        std::printf("the agent did not show as listening\n");
        return 1;
    }
    // Start-up and the first roster writes are over well before the windows.
    std::this_thread::sleep_for(5s);
    std::vector<vyr::bench::CpuWindow> windows;
    for (int w = 0; w < kWindows; ++w) {
        const double bridge_start = cpu_of(bridge.pid());
        const double agent_start = cpu_of(agent.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bridge_end = cpu_of(bridge.pid());
        const double agent_end = cpu_of(agent.pid());
        if (bridge_start < 0 || agent_start < 0 || bridge_end < 0 || agent_end < 0) {
            std::printf("the CPU times could not be read\n");
            return 1;
        }
        windows.push_back({bridge_end - bridge_start, agent_end - agent_start, seconds});
    }
    std::printf("idle cost over %d windows of %.0f s, user + system CPU\n\n", kWindows,
                std::chrono::duration<double>(kWindow).count());
    std::printf("%-8s %26s %26s %8s\n", "window", "kiv bridge, no traffic", "kiv poll, 500 ms (floor)", "ratio");
    std::printf("%-8s %26s %26s %8s\n", "", "(ms CPU)", "(ms CPU)", "");
    for (std::size_t w = 0; w < windows.size(); ++w) {
        std::printf("%-8zu %26.1f %26.1f %7.2fx\n", w + 1, windows[w].value * 1000, windows[w].floor * 1000,
                    windows[w].ratio());
    }
    const vyr::bench::CpuWindow median = vyr::bench::median_window(windows);
    std::printf("\n");
    vyr::bench::target_line("idle bridge, CPU over 30 s", median.value * 1000, "ms", median.floor * 1000, 1.0);
    return 0;
}
