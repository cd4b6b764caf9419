// What an idle `kiv poll` costs: user + system CPU time over a 30 s window with no traffic, in
// total and per turn (one turn per interval when nothing arrives). Two agents run side by side,
// at the default interval and at a short one, so the fixed cost of a turn shows.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "floors.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/timed_kiv.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWindow = 30s;

struct Agent {
    std::string id;
    int interval_ms;
    std::unique_ptr<vyr::test::TimedKiv> child;
    double at_listening = 0;
    double at_start_of_window = 0;
    double at_end_of_window = 0;
};

double cpu_of(const Agent& agent) { return vyr::platform::process_cpu_seconds(agent.child->pid()).value_or(-1); }

}  // namespace

int main() {
    vyr::test::AgentHome home;
    std::vector<Agent> agents;
    agents.push_back(Agent{"idle-500", 500, nullptr});
    agents.push_back(Agent{"idle-50", 50, nullptr});
    for (auto& agent : agents) {
        agent.child =
            std::make_unique<vyr::test::TimedKiv>(vyr::test::poll_args(agent.id, agent.interval_ms), home.options());
    }
    for (auto& agent : agents) {
        if (!vyr::test::wait_until_listening(agent.id, 60000)) {
            std::printf("%s did not start listening\n", agent.id.c_str());
            return 1;
        }
        agent.at_listening = cpu_of(agent);
    }
    // Start-up work (SQLite files, info record, process table) is over well before the window.
    std::this_thread::sleep_for(2s);
    for (auto& agent : agents) agent.at_start_of_window = cpu_of(agent);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& agent : agents) agent.at_end_of_window = cpu_of(agent);

    std::printf("idle cost of kiv poll over %.1f s, user + system CPU (clock-tick resolution: 10 ms)\n\n", window_s);
    std::printf("%-12s %10s %14s %14s %10s %12s\n", "interval_ms", "start-up", "idle window", "CPU share",
                "turns", "per turn");
    std::printf("%-12s %10s %14s %14s %10s %12s\n", "", "(ms CPU)", "(ms CPU)", "(%)", "(approx.)", "(us CPU)");
    bool ok = true;
    for (const auto& agent : agents) {
        const double idle_ms = (agent.at_end_of_window - agent.at_start_of_window) * 1000;
        const double turns = window_s * 1000 / agent.interval_ms;
        if (agent.at_listening < 0 || agent.at_end_of_window < 0) ok = false;
        std::printf("%-12d %10.0f %14.1f %14.3f %10.0f %12.1f\n", agent.interval_ms, agent.at_listening * 1000, idle_ms,
                    idle_ms / (window_s * 10), turns, idle_ms * 1000 / turns);
    }
    // The floor in the same run: the turn the design asks for, nothing else, in this process.
    const auto probe = home.home() / "floor-probe";
    (void)vyr::platform::write_file(probe, "");
    const double floor_us = vyr::bench::idle_turn_floor_cpu_us(probe, home.home() / "missing", 2000);
    std::printf("\nfloor: %.1f us CPU per turn (one stat, five existence checks, one 1 ms poll)\n", floor_us);
    for (const auto& agent : agents) {
        const double per_turn = (agent.at_end_of_window - agent.at_start_of_window) * 1e9 * agent.interval_ms /
                                (window_s * 1000 * 1000);
        std::printf("interval %d ms: %.1f us per turn = %.1fx the floor\n", agent.interval_ms, per_turn,
                    per_turn / floor_us);
    }
    return ok ? 0 : 1;
}
