// N agents (the argument, default 50) polling in one home at once, each its own `kiv poll`
// process: how long until all listen, their idle CPU time together over 20 s windows beside N
// floor processes in the same window (each doing the design's turn on its agent's files at the
// same interval: many processes waking in turn evict each other's caches, which one floor process
// times N would not show), then one pulse per agent and how late its alarm event comes.
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "floors.h"
#include "kiv/new_alarm.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/timed_kiv.h"

namespace {

using namespace std::chrono_literals;
constexpr int kDefaultAgents = 50;
constexpr auto kIdleWindow = 20s;
// The median of three windows is the figure (see median_window).
constexpr int kWindows = 3;

std::string agent_id(int i) { return "agent-" + std::to_string(i); }

double total_cpu(const std::vector<std::unique_ptr<vyr::test::TimedKiv>>& agents) {
    double total = 0;
    for (const auto& agent : agents) total += vyr::platform::process_cpu_seconds(agent->pid()).value_or(0);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto floor = vyr::bench::floor_process_main(argc, argv)) return *floor;
    const int kAgents = argc > 1 ? std::atoi(argv[1]) : kDefaultAgents;
    if (kAgents <= 0) {
        std::printf("usage: scale [number of agents]\n");
        return 2;
    }
    vyr::test::AgentHome home;
    std::vector<std::unique_ptr<vyr::test::TimedKiv>> agents;
    const auto start_up = std::chrono::steady_clock::now();
    for (int i = 0; i < kAgents; ++i) {
        agents.push_back(std::make_unique<vyr::test::TimedKiv>(
            vyr::test::poll_args(agent_id(i), 500), home.options()));
    }
    for (int i = 0; i < kAgents; ++i) {
        if (!vyr::test::wait_until_listening(agent_id(i), 120000)) {
            std::printf("%s did not start listening\n%s", agent_id(i).c_str(), agents[i]->err().c_str());
            return 1;
        }
    }
    const double start_up_ms = vyr::bench::ms_between(start_up, std::chrono::steady_clock::now());
    const double cpu_at_listening = total_cpu(agents);
    std::this_thread::sleep_for(2s);

    // The floor in the same run and window: as many processes doing only the design's turn.
    std::vector<vyr::platform::Child> floors;
    for (int i = 0; i < kAgents; ++i) {
        auto floor = vyr::bench::start_floor_process(argv[0], 500, vyr::bench::idle_turn_files(home, agent_id(i)));
        if (!floor) {
            std::printf("floor process %d did not start\n", i);
            return 1;
        }
        floors.push_back(std::move(*floor));
    }
    std::this_thread::sleep_for(2s);
    const auto floor_cpu = [&] {
        double total = 0;
        for (const auto& floor : floors) total += vyr::platform::process_cpu_seconds(floor.pid()).value_or(0);
        return total;
    };

    std::vector<vyr::bench::CpuWindow> windows;
    for (int w = 0; w < kWindows; ++w) {
        const double before = total_cpu(agents);
        const double floor_before = floor_cpu();
        const auto window_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdleWindow);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
        windows.push_back({total_cpu(agents) - before, floor_cpu() - floor_before, seconds});
    }
    const vyr::bench::CpuWindow median = vyr::bench::median_window(windows);
    const double window_s = median.seconds;
    const double idle_cpu = median.value;
    const double floor_idle_cpu = median.floor;
    for (auto& floor : floors) floor.kill();
    for (auto& floor : floors) (void)floor.wait_for_exit(10000);

    // One pulse per agent, due over five whole seconds, written by this process while the loops wait.
    const std::int64_t base = vyr::kiv::now_secs() + 3;
    for (int i = 0; i < kAgents; ++i) (void)vyr::kiv::add_pulse(agent_id(i), base + i % 5, "wake-" + std::to_string(i));
    std::vector<double> delays;
    int missing = 0;
    for (int i = 0; i < kAgents; ++i) {
        const auto due = vyr::bench::wall_at(base + i % 5);
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(due + 30s - std::chrono::system_clock::now());
        if (!agents[i]->wait_for_lines(1, static_cast<int>(std::max<long long>(remaining.count(), 0)))) {
            ++missing;
            continue;
        }
        delays.push_back(vyr::bench::ms_between(due, agents[i]->lines().front().wall));
    }

    const double turns = kAgents * window_s * 1000 / 500;
    const double turn_floor_us = floor_idle_cpu * 1e6 / turns;
    const double floor_ms = floor_idle_cpu * 1000;

    std::printf("scale: %d kiv poll processes in one home, interval_ms 500\n\n", kAgents);
    std::printf("all listening after %.0f ms (wall), start-up CPU of all together %.0f ms\n", start_up_ms,
                cpu_at_listening * 1000);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        std::printf("idle window %zu: agents %.0f ms, floors %.0f ms, ratio %.2fx\n", w + 1, windows[w].value * 1000,
                    windows[w].floor * 1000, windows[w].ratio());
    }
    std::printf("the median window, %.1f s: CPU of all together %.0f ms = %.2f%% of one core; per agent %.1f ms\n",
                window_s, idle_cpu * 1000, idle_cpu * 100 / window_s, idle_cpu * 1000 / kAgents);
    std::printf("per idle turn %.1f us CPU; %d floor processes at the same interval %.1f us a turn (%.0f ms for all = %.2f%% of one core); ratio %.2fx\n\n",
                idle_cpu * 1e6 / turns, kAgents, turn_floor_us, floor_ms, floor_ms / (window_s * 10), idle_cpu * 1000 / floor_ms);
    vyr::bench::print_spread_header("one pulse per agent", "ms");
    vyr::bench::print_spread_row("due second -> alarm event", vyr::bench::spread_of(delays));
    if (missing) std::printf("MISSING alarm events: %d\n", missing);
    std::printf("\n");
    const std::string idle_figure = std::to_string(kAgents) + " idle agents at 500 ms (CPU % of a core)";
    vyr::bench::target_line(idle_figure.c_str(), idle_cpu * 100 / window_s, "%", floor_idle_cpu * 100 / window_s, 1.25);
    const std::string listening_figure = "all " + std::to_string(kAgents) + " listening";
    vyr::bench::limit_line(listening_figure.c_str(), start_up_ms, "ms", 10000);
    return missing == 0 ? 0 : 1;
}
