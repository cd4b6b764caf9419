/*
 * Runs the selected scenarios side by side, each on a detached thread, while the main thread
 * prints results in the order they finish and then ends the process. Scenario threads and the
 * end_process handler append reports to one shared state under its mutex, and the main thread
 * waits on the condition variable until it has printed one report for each started scenario. The
 * arguments are parsed first, and the handler must be installed before the first thread starts.
 * The process leaves through an immediate exit, because held or detached threads may still be
 * using the state.
 */
#include "scenarios/harness.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kiv/poll/poll.h"

namespace vyr::common {
namespace {

constexpr int kFailedStatus = 101;
constexpr int kUsageStatus = 2;

/// A finished scenario: its position in the list and, when it failed, why.
struct Report {
    std::size_t index = 0;
    std::optional<std::string> failure;
};

/// Shared by the main thread, the scenario threads and the end_process handler.
struct RunState {
    std::mutex mutex;
    std::condition_variable reported;
    // Append-only, in order of completion. The main thread's count of printed reports is also the
    // index of the next one to read.
    std::vector<Report> reports;
    // Filled by each scenario thread before its body runs, so that an exit request can be traced
    // to the scenario whose own thread made it.
    std::vector<std::pair<std::thread::id, std::size_t>> scenario_threads;
    // Indexed by position in the full scenario list, not among the selected ones, so it is sized
    // for the whole list.
    std::vector<bool> has_reported;
};

// One fwrite per line: poll loops of the same process write their events to the same stream.
void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Detached threads (scenarios, their poll loops) may still be running: nothing may be torn down.
[[noreturn]] void finish(int status) {
    // std::_Exit runs no destructors or atexit handlers and need not flush streams, so buffered
    // output has to be pushed out first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// A plain, case-sensitive substring match: the filter "scan" selects
// "startup_scan_still_fires_within_5s" but not "mid_iteration_alarm_fires_within_5s".
bool name_selected(const std::string& name, const std::vector<std::string>& filters) {
    if (filters.empty()) return true;
    for (const auto& filter : filters) {
        if (name.find(filter) != std::string::npos) return true;
    }
    return false;
}

std::string indented(std::string_view message) {
    std::string out;
    std::size_t start = 0;
    // The <= lets an empty message still give one indented line. "a\nb" gives two lines, and "a\n"
    // gives "a" followed by a line of four spaces.
    while (start <= message.size()) {
        const std::size_t end = message.find('\n', start);
        const std::string_view line = message.substr(start, end == std::string_view::npos ? end : end - start);
        out += "    ";
        out += line;
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Empty means the scenario passed. No exception may leave here, since one escaping a thread
// function would terminate the whole process.
std::optional<std::string> run_body(const Scenario& scenario) {
    try {
        scenario.body();
        return std::nullopt;
    } catch (const std::exception& error) {
        // Failures, fatal stops and every other standard exception report their own text.
        return error.what();
    } catch (...) {
        return "scenario threw an exception that is not a std::exception";
    }
}

void report(RunState& state, std::size_t index, std::optional<std::string> failure) {
    std::lock_guard lock(state.mutex);
    // The first report wins. A second one for the same scenario would make the main thread count
    // it twice and finish before another scenario had been printed.
    if (state.has_reported[index]) return;
    state.has_reported[index] = true;
    state.reports.push_back(Report{index, std::move(failure)});
    state.reported.notify_all();
}

// The caller must hold the mutex, because scenario threads may be adding to the list. Threads a
// scenario starts itself, such as its poll loop, are not listed and give an empty result.
std::optional<std::size_t> scenario_of_thread(RunState& state, std::thread::id thread) {
    for (const auto& [id, index] : state.scenario_threads) {
        if (id == thread) return index;
    }
    return std::nullopt;
}

// A poll loop's exit must not decide the run: its thread is held for good and the main thread
// ends the process once every scenario has reported. Should the exit come from a scenario's own
// thread, that scenario could never report otherwise, so it fails with the status it asked for.
void hold_process_end(const std::shared_ptr<RunState>& state, int status) {
    std::optional<std::size_t> own_scenario;
    {
        // This lock ends before report is called, which takes the same non-recursive mutex and
        // would otherwise deadlock.
        std::lock_guard lock(state->mutex);
        own_scenario = scenario_of_thread(*state, std::this_thread::get_id());
    }
    if (own_scenario) {
        report(*state, *own_scenario, "scenario ended the process with status " + std::to_string(status));
    }
    std::unique_lock lock(state->mutex);
    // The predicate is always false, so each notification only sends the thread back to sleep.
    // Waiting releases the mutex, so other scenarios can still report.
    state->reported.wait(lock, [] { return false; });
}

void start_scenario_thread(const std::shared_ptr<RunState>& state, const Scenario& scenario, std::size_t index) {
    // The state is shared by ownership, but the scenario is captured by reference. Its list must
    // outlive the thread, which holds because run_scenarios ends the process instead of returning.
    std::thread thread([state, &scenario, index] {
        {
            std::lock_guard lock(state->mutex);
            state->scenario_threads.emplace_back(std::this_thread::get_id(), index);
        }
        report(*state, index, run_body(scenario));
    });
    // Never joined: a scenario held inside the end_process handler does not come back.
    thread.detach();
}

// With 2 passed, 1 failed, 0 ignored and 1.234 seconds, the result line reads "FAILED. 2 passed; 1
// failed; 0 ignored; finished in 1.23s", followed by the short line "2 passed, 1 failed".
std::string summary(std::size_t passed, std::size_t failed, std::size_t ignored, double seconds) {
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.2f", seconds);
    const std::string counts = std::to_string(passed) + " passed; " + std::to_string(failed) + " failed; " +
                               std::to_string(ignored) + " ignored";
    return std::string("\ntest result: ") + (failed == 0 ? "ok" : "FAILED") + ". " + counts + "; finished in " +
           timing + "s\n" + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
}

constexpr std::string_view kUsage =
    "usage: [--include-ignored | --ignored] [FILTER...]\n"
    "  --include-ignored  run ignored scenarios as well\n"
    "  --ignored          run only ignored scenarios\n"
    "  FILTER             run only scenarios whose name contains one of the words\n";

}  // namespace

void fail_scenario(std::string_view message) { throw ScenarioFailure(std::string(message)); }

std::expected<ScenarioSelection, std::string> parse_scenario_args(const std::vector<std::string>& args) {
    ScenarioSelection selection;
    bool include = false;
    bool only = false;
    for (const auto& arg : args) {
        if (arg == "--include-ignored") include = true;
        else if (arg == "--ignored") only = true;
        else if (arg == "--help" || arg == "-h") selection.help = true;
        else if (!arg.empty() && arg.front() == '-') return std::unexpected("error: unrecognized option '" + arg + "'");
        else selection.filters.push_back(arg);
    }
    // Checked after the loop, so the order of the two options does not matter and the conflict is
    // reported even when help was asked for.
    if (include && only) return std::unexpected(std::string("error: --include-ignored and --ignored exclude each other"));
    if (include) selection.ignored = ScenarioSelection::Ignored::Include;
    if (only) selection.ignored = ScenarioSelection::Ignored::Only;
    return selection;
}

void run_scenarios(const std::vector<Scenario>& scenarios, const std::vector<std::string>& args) {
    const auto selection = parse_scenario_args(args);
    if (!selection) {
        write_err(selection.error() + "\n" + std::string(kUsage));
        finish(kUsageStatus);
    }
    if (selection->help) {
        write_out(std::string(kUsage));
        finish(0);
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::size_t> to_run;
    std::size_t ignored = 0;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& scenario = scenarios[i];
        // Scenarios dropped by name, or by --ignored because they are not marked ignored, get no
        // line and enter no count. Only the skipped ones below count as ignored.
        if (!name_selected(scenario.name, selection->filters)) continue;
        if (selection->ignored == ScenarioSelection::Ignored::Only && !scenario.ignored) continue;
        if (scenario.ignored && selection->ignored == ScenarioSelection::Ignored::Skip) {
            write_out("test " + scenario.name + " ... ignored\n");
            ++ignored;
            continue;
        }
        to_run.push_back(i);
    }

    auto state = std::make_shared<RunState>();
    state->has_reported.assign(scenarios.size(), false);
    if (!to_run.empty()) {
        // Installed before any thread starts, so a poll loop cannot reach the process end without
        // being held. The handler keeps its own share of the state.
        kiv::set_end_process_handler([state](int status) { hold_process_end(state, status); });
        for (const std::size_t index : to_run) start_scenario_thread(state, scenarios[index], index);
    }

    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t printed = 0;
    // With nothing selected the loop is skipped, and the run ends as ok with status 0.
    while (printed < to_run.size()) {
        Report next;
        {
            std::unique_lock lock(state->mutex);
            // The condition is tested before sleeping, so a report that arrived while the previous
            // one was being printed is not missed.
            state->reported.wait(lock, [&] { return state->reports.size() > printed; });
            // Copied under the lock, since a later push_back may move the vector's elements.
            // Printing then happens without blocking the reporting threads.
            next = state->reports[printed];
        }
        ++printed;
        const std::string& name = scenarios[next.index].name;
        if (next.failure) {
            ++failed;
            write_out("test " + name + " ... FAILED\n" + indented(*next.failure));
        } else {
            ++passed;
            write_out("test " + name + " ... ok\n");
        }
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    write_out(summary(passed, failed, ignored, seconds));
    finish(failed == 0 ? 0 : kFailedStatus);
}

}  // namespace vyr::common
