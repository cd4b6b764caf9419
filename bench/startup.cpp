// What a kiv command pays before and around its work, beside floors measured in the same run:
//  - a start: `kiv --version` beside /bin/true and beside a static C program that only starts and
//    ends (bench/startup_floor.c), wall time to the end of its output and CPU time per start;
//  - a local `kiv send` to a listening agent, from the start of the process to the event on the
//    agent's standard output, beside the static C program doing the same connect, frame and wait
//    for the close.
// `--kiv <program>` measures another build of kiv. The rounds take one sample of each program in turn, so that a neighbour's burst on this shared
// machine falls on all of them alike.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "log_switch.h"
#include "platform/child_process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/timed_kiv.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kStartRounds = 300;
constexpr int kSendRounds = 200;

// Samples of one program: wall milliseconds and CPU milliseconds per run.
struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    int failed = 0;
};

// Reads both streams of the child to their end; the moment the last one closes is its end as a
// caller of the program sees it.
void drain(vyr::platform::Child& child) {
    char buffer[4096];
    while (child.read_stream(1, buffer, sizeof buffer) > 0) {
    }
    while (child.read_stream(2, buffer, sizeof buffer) > 0) {
    }
}

double reaped_cpu_ms() { return vyr::platform::reaped_children_cpu_seconds().value_or(0) * 1000; }

// Starts the program, waits for its end and records both times; `until_event` (the agent's next
// line) ends the wall time instead when given.
void run_once(const fs::path& program, const std::vector<std::string>& args, const vyr::test::KivOptions& base,
              Samples& samples, vyr::test::TimedKiv* agent = nullptr) {
    auto options = base;
    options.program = program;
    const double cpu_before = reaped_cpu_ms();
    const std::size_t expected = agent ? agent->line_count() + 1 : 0;
    const auto start = Clock::now();
    auto child = vyr::test::start_kiv_process(args, options);
    child.close_stdin();
    std::optional<double> wall;
    if (agent) {
        if (agent->wait_for_lines(expected, 30000)) wall = vyr::bench::ms_between(start, agent->lines().back().mono);
        drain(child);
    } else {
        drain(child);
        wall = vyr::bench::ms_between(start, Clock::now());
    }
    const auto status = child.wait_for_exit(30000);
    if (!wall || status != 0) {
        ++samples.failed;
        return;
    }
    samples.wall.push_back(*wall);
    samples.cpu.push_back(reaped_cpu_ms() - cpu_before);
}

void print_row(const char* name, const Samples& s) {
    const auto wall = vyr::bench::spread_of(s.wall);
    const auto cpu = vyr::bench::spread_of(s.cpu);
    std::printf("%-40s %6zu %10.3f %10.3f %10.3f %10.3f\n", name, wall.n, wall.median, wall.p99, cpu.median, cpu.p99);
}

double median(const std::vector<double>& samples) { return vyr::bench::spread_of(samples).median; }

}  // namespace

int main(int argc, char** argv) {
    vyr::test::AgentHome home;
    const auto log_env = vyr::bench::log_switch(argc, argv);
    const auto options = home.options(log_env);
    // --kiv <program> measures another build of kiv (a release build, an older one) in its place.
    fs::path kiv = vyr::test::kiv_path();
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--kiv") kiv = fs::absolute(argv[i + 1]);
    }
    const fs::path floor = vyr::test::program_beside_tests("startup_floor");
    const fs::path true_program = "/bin/true";

    Samples true_runs, floor_runs, version_runs;
    for (int i = 0; i < kStartRounds; ++i) {
        run_once(true_program, {}, options, true_runs);
        run_once(floor, {}, options, floor_runs);
        run_once(kiv, {"--version"}, options, version_runs);
    }

    // The sender is an agent of the home too, as a session's model sending through kiv is.
    const std::string id = "listening";
    const std::string sender = "sending";
    vyr::test::TimedKiv agent(vyr::test::poll_args(id, 500), options);
    vyr::test::TimedKiv sending_agent(vyr::test::poll_args(sender, 500), options);
    if (!vyr::test::wait_until_listening(id, 60000) || !vyr::test::wait_until_listening(sender, 60000)) {
        std::printf("the agents did not start listening\n%s%s", agent.err().c_str(), sending_agent.err().c_str());
        return 1;
    }
    const auto address = vyr::common::lookup_address(id, vyr::common::kivery_dir());
    if (!address) {
        std::printf("the agent's address is not in the registry\n");
        return 1;
    }
    const std::string port = address->substr(address->rfind(':') + 1);
    Samples send_runs, floor_send_runs;
    for (int i = 0; i < kSendRounds; ++i) {
        run_once(kiv, {"send", id, "k-" + std::to_string(i), "--from", sender}, options, send_runs, &agent);
        run_once(floor, {port, sender, "f-" + std::to_string(i)}, options, floor_send_runs, &agent);
    }
    agent.kill();
    sending_agent.kill();

    std::printf("start-up and a local send, %d and %d rounds, one run of each program per round\n\n", kStartRounds,
                kSendRounds);
    std::printf("%-40s %6s %10s %10s %10s %10s\n", "program", "n", "wall med", "wall p99", "cpu med", "cpu p99");
    print_row("/bin/true", true_runs);
    print_row("floor: static C, start and end", floor_runs);
    print_row("kiv --version", version_runs);
    print_row("kiv send -> event", send_runs);
    print_row("floor: static C, connect, frame, close", floor_send_runs);
    std::printf("(milliseconds; wall: from the start to the end of the output, or to the agent's event)\n");
    const int failed =
        true_runs.failed + floor_runs.failed + version_runs.failed + send_runs.failed + floor_send_runs.failed;
    if (failed) std::printf("FAILED runs: %d\n", failed);
    std::printf("\n");
    vyr::bench::target_line("kiv --version, CPU per start (median)", median(version_runs.cpu) * 1000, "us",
                            median(true_runs.cpu) * 1000, 2.0);
    vyr::bench::target_line("kiv --version, wall per start (median)", median(version_runs.wall) * 1000, "us",
                            median(true_runs.wall) * 1000, 2.0);
    vyr::bench::target_line("local kiv send -> event (median)", median(send_runs.wall) * 1000, "us",
                            median(floor_send_runs.wall) * 1000, 2.0);
    return failed == 0 ? 0 : 1;
}
