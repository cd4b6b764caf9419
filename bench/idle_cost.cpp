// What an idle `kiv poll` costs: user + system CPU time over a 30 s window with no traffic, in
// total and per turn (one turn per interval when nothing arrives). Two agents run side by side,
// at the default interval and at a short one, so the fixed cost of a turn shows. Beside each runs
// its floor: a process of this program that does only the turn the design asks for (one metadata
// query, six existence checks, one wait on a listening socket) on that agent's own files at the
// same interval, measured the same way over the same window, since waking after a long sleep costs
// more than a hot loop.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "floors.h"
#include "log_switch.h"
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
    std::optional<vyr::platform::Child> floor;
    double floor_at_start = 0;
    double floor_at_end = 0;
};

double cpu_of(const Agent& agent) { return vyr::platform::process_cpu_seconds(agent.child->pid()).value_or(-1); }
double floor_cpu_of(const Agent& agent) { return vyr::platform::process_cpu_seconds(agent.floor->pid()).value_or(-1); }

}  // namespace

int main(int argc, char** argv) {
    if (auto floor = vyr::bench::floor_process_main(argc, argv)) return *floor;
    vyr::test::AgentHome home;
    const auto log_env = vyr::bench::log_switch(argc, argv);
    std::vector<Agent> agents;
    agents.push_back(Agent{"idle-500", 500, nullptr});
    agents.push_back(Agent{"idle-50", 50, nullptr});
    for (auto& agent : agents) {
        agent.child =
            std::make_unique<vyr::test::TimedKiv>(vyr::test::poll_args(agent.id, agent.interval_ms), home.options(log_env));
    }
    for (auto& agent : agents) {
        if (!vyr::test::wait_until_listening(agent.id, 60000)) {
            std::printf("%s did not start listening\n", agent.id.c_str());
            return 1;
        }
        agent.at_listening = cpu_of(agent);
    }
    for (auto& agent : agents) {
        agent.floor =
            vyr::bench::start_floor_process(argv[0], agent.interval_ms, vyr::bench::idle_turn_files(home, agent.id));
        if (!agent.floor) {
            std::printf("the floor process for %s did not start\n", agent.id.c_str());
            return 1;
        }
    }
    // Start-up work (SQLite files, info record, process table) is over well before the window.
    std::this_thread::sleep_for(2s);
    for (auto& agent : agents) {
        agent.at_start_of_window = cpu_of(agent);
        agent.floor_at_start = floor_cpu_of(agent);
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& agent : agents) {
        agent.at_end_of_window = cpu_of(agent);
        agent.floor_at_end = floor_cpu_of(agent);
    }

    std::printf("idle cost of kiv poll over %.1f s, user + system CPU (Linux: the scheduler's ns account; Windows: 100 ns units, ticked at 15.6 ms)\n\n", window_s);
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
    // The floors in the same run: the turn the design asks for, nothing else, at each interval.
    std::printf("\nfloor: a process doing one stat, six existence checks (the agent's own files) and one wait per turn at the same interval\n");
    for (const auto& agent : agents) {
        const double turns = window_s * 1000 / agent.interval_ms;
        const double per_turn = (agent.at_end_of_window - agent.at_start_of_window) * 1e6 / turns;
        const double floor_per_turn = (agent.floor_at_end - agent.floor_at_start) * 1e6 / turns;
        if (agent.floor_at_start < 0 || agent.floor_at_end < 0) ok = false;
        std::printf("interval %d ms: %.1f us per turn, floor %.1f us = %.2fx the floor\n", agent.interval_ms,
                    per_turn, floor_per_turn, per_turn / floor_per_turn);
    }
    std::printf("\n");
    for (const auto& agent : agents) {
        const double turns = window_s * 1000 / agent.interval_ms;
        const std::string figure = "idle turn at " + std::to_string(agent.interval_ms) + " ms (CPU)";
        vyr::bench::target_line(figure.c_str(), (agent.at_end_of_window - agent.at_start_of_window) * 1e6 / turns, "us",
                                (agent.floor_at_end - agent.floor_at_start) * 1e6 / turns, 1.25);
    }
    return ok ? 0 : 1;
}
