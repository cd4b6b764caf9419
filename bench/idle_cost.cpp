// What an idle `kiv poll` costs: user + system CPU time over 30 s windows with no traffic, in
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

// The median of three windows is the figure (see median_window).
constexpr int kWindows = 3;

struct Agent {
    std::string id;
    int interval_ms;
    std::unique_ptr<vyr::test::TimedKiv> child;
    double at_listening = 0;
    std::optional<vyr::platform::Child> floor;
    std::vector<vyr::bench::CpuWindow> windows;
};

double cpu_of(const Agent& agent) { return vyr::platform::process_cpu_seconds(agent.child->pid()).value_or(-1); }
double floor_cpu_of(const Agent& agent) { return vyr::platform::process_cpu_seconds(agent.floor->pid()).value_or(-1); }

// One window in which every agent and its floor are measured side by side.
void measure_window(std::vector<Agent>& agents) {
    std::vector<vyr::bench::CpuWindow> at_start;
    for (const auto& agent : agents) at_start.push_back({cpu_of(agent), floor_cpu_of(agent), 0});
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const double value = cpu_of(agents[i]);
        const double floor = floor_cpu_of(agents[i]);
        const bool read = value >= 0 && floor >= 0 && at_start[i].value >= 0 && at_start[i].floor >= 0;
        agents[i].windows.push_back(read ? vyr::bench::CpuWindow{value - at_start[i].value, floor - at_start[i].floor, seconds}
                                         : vyr::bench::CpuWindow{});
    }
}

// CPU microseconds per turn: one turn per interval while nothing arrives.
double per_turn_us(const Agent& agent, double cpu_seconds, const vyr::bench::CpuWindow& window) {
    return cpu_seconds * 1e6 / (window.seconds * 1000 / agent.interval_ms);
}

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
    // Start-up work (SQLite files, info record, process table) is over well before the windows.
    std::this_thread::sleep_for(2s);
    for (int w = 0; w < kWindows; ++w) measure_window(agents);

    std::printf("idle cost of kiv poll over %d windows of %.0f s, user + system CPU (Linux: the scheduler's ns account; Windows: 100 ns units, ticked at 15.6 ms)\n",
                kWindows, std::chrono::duration<double>(kWindow).count());
    std::printf("floor: a process doing one stat, six existence checks (the agent's own files) and one wait per turn at the same interval\n\n");
    std::printf("%-12s %10s %8s %12s %12s %10s\n", "interval_ms", "start-up", "window", "per turn", "floor", "ratio");
    std::printf("%-12s %10s %8s %12s %12s %10s\n", "", "(ms CPU)", "", "(us CPU)", "(us CPU)", "");
    bool ok = true;
    for (const auto& agent : agents) {
        if (agent.at_listening < 0) ok = false;
        for (std::size_t w = 0; w < agent.windows.size(); ++w) {
            const auto& window = agent.windows[w];
            if (!window.read()) ok = false;
            std::printf("%-12d %10.0f %8zu %12.1f %12.1f %9.2fx\n", agent.interval_ms, agent.at_listening * 1000, w + 1,
                        per_turn_us(agent, window.value, window), per_turn_us(agent, window.floor, window), window.ratio());
        }
    }
    std::printf("\n");
    for (const auto& agent : agents) {
        const auto median = vyr::bench::median_window(agent.windows);
        const std::string figure = "idle turn at " + std::to_string(agent.interval_ms) + " ms (CPU)";
        vyr::bench::target_line(figure.c_str(), per_turn_us(agent, median.value, median), "us",
                                per_turn_us(agent, median.floor, median), 1.25);
    }
    return ok ? 0 : 1;
}
