// What an idle bridge costs: `kiv bridge` joined to a real nats-server with no traffic, its user +
// system CPU over a 30 s window that starts once it has settled, beside an idle `kiv poll` at its
// default interval in the same home over the same window.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/timed_kiv.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWindow = 30s;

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
    // Start-up and the first roster writes are over well before the window.
    std::this_thread::sleep_for(5s);
    const double bridge_start = cpu_of(bridge.pid());
    const double agent_start = cpu_of(agent.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bridge_ms = (cpu_of(bridge.pid()) - bridge_start) * 1000;
    const double agent_ms = (cpu_of(agent.pid()) - agent_start) * 1000;
    if (bridge_start < 0 || agent_start < 0 || bridge_ms < 0 || agent_ms < 0) {
        std::printf("the CPU times could not be read\n");
        return 1;
    }
    std::printf("idle cost over %.1f s, user + system CPU\n\n", window_s);
    std::printf("%-34s %14s %12s\n", "process", "idle window", "CPU share");
    std::printf("%-34s %14s %12s\n", "", "(ms CPU)", "(%)");
    std::printf("%-34s %14.1f %12.3f\n", "kiv bridge (connected, no traffic)", bridge_ms, bridge_ms / (window_s * 10));
    std::printf("%-34s %14.1f %12.3f\n", "kiv poll, 500 ms (the floor)", agent_ms, agent_ms / (window_s * 10));
    std::printf("\nbridge to idle agent: %.2fx\n", bridge_ms / agent_ms);
    return 0;
}
