// How late a real `kiv poll` writes the alarm event of a pulse, counted from the pulse's due
// second. Two paths: with interval_ms 500 another process adds each pulse while the loop waits
// (the file watch finds it); with interval_ms 60000 the pulses are in the file before the loop
// starts and only the wait's deadline ends each wait on time.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "kiv/new_alarm.h"
#include "support/agent_home.h"
#include "support/timed_kiv.h"

namespace {

using namespace std::chrono_literals;
using vyr::bench::wall_at;
using vyr::test::AgentHome;
using vyr::test::TimedKiv;

constexpr int kPulses = 50;

bool add_pulse_by_process(const AgentHome& home, const std::string& id, std::int64_t epoch, const std::string& text) {
    return vyr::test::run_kiv({"pulse", "add", id, "--at", std::to_string(epoch), text, "--new-agent"}, home.options())
               .status == 0;
}

std::string pulse_text(int i) { return "pulse-" + std::to_string(i); }

// Delays in ms from each pulse's due second to its event; missing pulses are counted apart.
struct Outcome {
    std::vector<double> delays_ms;
    int missing = 0;
};

Outcome collect(TimedKiv& agent, const std::map<std::string, std::int64_t>& due, std::int64_t last_epoch) {
    const auto until = wall_at(last_epoch) + 30s;
    while (agent.line_count() < due.size() && std::chrono::system_clock::now() < until) {
        agent.wait_for_lines(due.size(), 500);
    }
    Outcome outcome;
    std::map<std::string, int> seen;
    for (const auto& line : agent.lines()) {
        const auto text = vyr::bench::event_content(line.text);
        const auto it = due.find(text);
        if (it == due.end() || seen[text]++ > 0) continue;
        outcome.delays_ms.push_back(vyr::bench::ms_between(wall_at(it->second), line.wall));
    }
    outcome.missing = static_cast<int>(due.size() - outcome.delays_ms.size());
    return outcome;
}

// Each pulse is added by its own `kiv pulse add` about two seconds before it falls due.
Outcome watch_path(const AgentHome& home) {
    const std::string id = "watch";
    TimedKiv agent(vyr::test::poll_args(id, 500), home.options());
    if (!vyr::test::wait_until_listening(id, 60000)) return Outcome{{}, kPulses};
    const std::int64_t base = vyr::kiv::now_secs() + 3;
    std::map<std::string, std::int64_t> due;
    for (int i = 0; i < kPulses; ++i) due[pulse_text(i)] = base + i;
    for (int i = 0; i < kPulses; ++i) {
        std::this_thread::sleep_until(wall_at(base + i) - 2s);
        add_pulse_by_process(home, id, base + i, pulse_text(i));
    }
    return collect(agent, due, base + kPulses - 1);
}

// Every pulse is in the file before the loop starts; each wait then ends at the next due second.
Outcome deadline_path(const AgentHome& home) {
    const std::string id = "deadline";
    std::map<std::string, std::int64_t> due;
    std::vector<std::int64_t> epochs;
    const auto adding_started = std::chrono::steady_clock::now();
    // The first pulse is due well after all of them are written, so none is overdue at start-up.
    const std::int64_t base = vyr::kiv::now_secs() + 10;
    for (int i = 0; i < kPulses; ++i) {
        due[pulse_text(i)] = base + i;
        add_pulse_by_process(home, id, base + i, pulse_text(i));
    }
    const double adding_ms = vyr::bench::ms_between(adding_started, std::chrono::steady_clock::now());
    if (vyr::kiv::now_secs() >= base - 2) std::printf("warning: adding the pulses took %.0f ms\n", adding_ms);
    TimedKiv agent(vyr::test::poll_args(id, 60000), home.options());
    return collect(agent, due, base + kPulses - 1);
}

void print_each(const char* path, const std::vector<double>& delays_ms) {
    std::printf("%s, each event in order (ms):", path);
    for (const double delay : delays_ms) std::printf(" %.0f", delay);
    std::printf("\n");
}

}  // namespace

// With --each, also prints the delay of every event in the order they came.
int main(int argc, char** argv) {
    const bool each = argc > 1 && std::string_view(argv[1]) == "--each";
    AgentHome home;
    std::printf("pulse fire latency: due second -> alarm event read from the agent's standard output\n");
    std::printf("%d pulses each, one per whole second\n\n", kPulses);
    vyr::bench::print_spread_header("path", "ms");
    const Outcome watch = watch_path(home);
    vyr::bench::print_spread_row("watch, interval_ms 500", vyr::bench::spread_of(watch.delays_ms));
    const Outcome deadline = deadline_path(home);
    vyr::bench::print_spread_row("deadline, interval_ms 60000", vyr::bench::spread_of(deadline.delays_ms));
    if (each) {
        print_each("watch", watch.delays_ms);
        print_each("deadline", deadline.delays_ms);
    }
    if (watch.missing || deadline.missing) {
        std::printf("MISSING alarm events: watch %d, deadline %d\n", watch.missing, deadline.missing);
        return 1;
    }
    return 0;
}
