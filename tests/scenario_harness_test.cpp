// The scenario harness through real processes: the probe program (scenarios made for these tests)
// and the shipped mid_iteration_alarm.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "platform/files.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using test::KivOptions;
using test::run_kiv;

using test::program_beside_tests;

KivOptions probe_options(test::EnvChanges env = {}) {
    KivOptions options;
    options.program = program_beside_tests("harness_probe");
    options.env = std::move(env);
    return options;
}

// The run time is the one figure that changes from run to run.
std::string without_timing(const std::string& out) {
    static const std::regex timing("finished in [0-9]+\\.[0-9][0-9]s");
    return std::regex_replace(out, timing, "finished in T");
}

constexpr const char* kUsage =
    "usage: [--include-ignored | --ignored] [FILTER...]\n"
    "  --include-ignored  run ignored scenarios as well\n"
    "  --ignored          run only ignored scenarios\n"
    "  FILTER             run only scenarios whose name contains one of the words\n";

struct ProbeCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(ScenarioHarness, SelectsReportsAndSetsTheStatus) {
    const std::string all_ignored =
        "test fails_with_message ... ignored\n"
        "test fatal_stop_inside ... ignored\n"
        "test throws_runtime_error ... ignored\n"
        "test race_loop_ends_process ... ignored\n"
        "test race_late_failure ... ignored\n"
        "test ends_process_itself ... ignored\n"
        "test guarded_thread_fatal_stop ... ignored\n"
        "test poll_thread_stops_alone ... ignored\n";
    const std::vector<ProbeCase> cases = {
        // Ignored scenarios are listed, the others run.
        {{}, 0,
         all_ignored + "test quick_pass ... ok\n\ntest result: ok. 1 passed; 0 failed; 8 ignored; finished in T\n"
                       "1 passed, 0 failed\n",
         ""},
        // A bare word filters; a filtered ignored scenario is still only listed.
        {{"fatal_stop_in"}, 0,
         "test fatal_stop_inside ... ignored\n\ntest result: ok. 0 passed; 0 failed; 1 ignored; finished in T\n"
         "0 passed, 0 failed\n",
         ""},
        {{"--include-ignored", "quick"}, 0,
         "test quick_pass ... ok\n\ntest result: ok. 1 passed; 0 failed; 0 ignored; finished in T\n"
         "1 passed, 0 failed\n",
         ""},
        // --ignored leaves out the scenarios that are not ignored.
        {{"--ignored", "quick"}, 0,
         "\ntest result: ok. 0 passed; 0 failed; 0 ignored; finished in T\n0 passed, 0 failed\n", ""},
        {{"nothing_matches"}, 0,
         "\ntest result: ok. 0 passed; 0 failed; 0 ignored; finished in T\n0 passed, 0 failed\n", ""},
        // Each line of a failure message sits indented under the failed scenario.
        {{"--ignored", "fails_with_message"}, 101,
         "test fails_with_message ... FAILED\n    the pulse never came\n    second line of the reason\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; finished in T\n0 passed, 1 failed\n",
         ""},
        {{"--ignored", "fatal_stop_inside"}, 101,
         "test fatal_stop_inside ... FAILED\n    Failed to create kivery directory: access denied\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; finished in T\n0 passed, 1 failed\n",
         ""},
        {{"--include-ignored", "throws_runtime_error"}, 101,
         "test throws_runtime_error ... FAILED\n    unexpected state\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; finished in T\n0 passed, 1 failed\n",
         ""},
        // A scenario that ends the process from its own thread cannot report otherwise.
        {{"--ignored", "ends_process_itself"}, 101,
         "test ends_process_itself ... FAILED\n    scenario ended the process with status 3\n"
         "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; finished in T\n0 passed, 1 failed\n",
         ""},
        // A fatal stop at a guarded thread's entry ends that thread only, with its message on stderr.
        {{"--ignored", "guarded_thread"}, 0,
         "test guarded_thread_fatal_stop ... ok\n"
         "\ntest result: ok. 1 passed; 0 failed; 0 ignored; finished in T\n1 passed, 0 failed\n",
         "Failed to create pulse directory: read-only\n"},
        {{"--bogus"}, 2, "", std::string("error: unrecognized option '--bogus'\n") + kUsage},
        {{"--ignored", "--include-ignored"}, 2, "",
         std::string("error: --include-ignored and --ignored exclude each other\n") + kUsage},
        {{"--help"}, 0, kUsage, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args) shown += " " + arg;
        SCOPED_TRACE("harness_probe" + shown);
        const auto result = run_kiv(c.args, probe_options());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(without_timing(result.out), c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// The first scenario's poll loop ends the process with status 0 while the second one still runs
// and then fails: the run must report the failure and exit 101, never 0.
TEST(ScenarioHarness, PollLoopEndingTheProcessCannotHideALaterFailure) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_kiv({"--ignored", "race_"}, probe_options());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(without_timing(result.out),
              "test race_loop_ends_process ... ok\n"
              "test race_late_failure ... FAILED\n    late failure\n"
              "\ntest result: FAILED. 1 passed; 1 failed; 0 ignored; finished in T\n1 passed, 1 failed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
}

// A fatal stop inside the real poll loop ends the poll thread with its message on stderr; the
// scenario that started the thread is not failed by it.
TEST(ScenarioHarness, FatalStopOnThePollThreadEndsOnlyThatThread) {
    test::TempDir dir;
    const auto blocker = dir.path() / "plain-file";
    test::spit(blocker, "not a folder");
    const auto home = platform::path_to_utf8(blocker / "vyr");
    const auto result = run_kiv({"--ignored", "poll_thread_stops_alone"}, probe_options({{"VYR_HOME", home}}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_timing(result.out),
              "test poll_thread_stops_alone ... ok\n"
              "\ntest result: ok. 1 passed; 0 failed; 0 ignored; finished in T\n1 passed, 0 failed\n");
    EXPECT_TRUE(result.err.starts_with("Failed to create VYR_HOME directory: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

KivOptions alarm_options(const fs::path& temp) {
    KivOptions options;
    options.program = program_beside_tests("mid_iteration_alarm");
    const auto text = platform::path_to_utf8(temp);
    // The sandbox goes to the temporary folder; keep it inside the test's own folder.
    options.env = {{"TMPDIR", text}, {"TMP", text}, {"TEMP", text}};
    return options;
}

std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
    return entries;
}

TEST(MidIterationAlarm, WithoutArgumentsListsBothScenariosAsIgnoredAndRunsNothing) {
    test::TempDir temp;
    const auto result = run_kiv({}, alarm_options(temp.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(without_timing(result.out),
              "test mid_iteration_alarm_fires_within_5s ... ignored\n"
              "test startup_scan_still_fires_within_5s ... ignored\n"
              "\ntest result: ok. 0 passed; 0 failed; 2 ignored; finished in T\n0 passed, 0 failed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(entries_of(temp.path()).empty()) << "no sandbox is built when nothing runs";
}

std::vector<std::string> harness_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        const auto line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.starts_with("test ")) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Both scenarios against the real poll loop, in one process. The overdue pulse is proven at once,
// so its scenario reports first; its loop then ends the process, which the harness holds until
// the mid-iteration scenario has reported too.
TEST(MidIterationAlarm, IncludeIgnoredRunsBothScenariosAndBothPass) {
    test::TempDir temp;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_kiv({"--include-ignored"}, alarm_options(temp.path()), 60000);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(harness_lines(without_timing(result.out)),
              (std::vector<std::string>{"test startup_scan_still_fires_within_5s ... ok",
                                        "test mid_iteration_alarm_fires_within_5s ... ok",
                                        "test result: ok. 2 passed; 0 failed; 0 ignored; finished in T"}))
        << result.out;
    EXPECT_TRUE(without_timing(result.out).ends_with("\n2 passed, 0 failed\n")) << result.out;
    // The mid-iteration scenario alone takes its 2 s pause plus up to 5 s of watching.
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // The sandbox stays behind: one root named after the process, holding the home.
    const auto entries = entries_of(temp.path());
    ASSERT_EQ(entries.size(), 1u);
    const auto name = platform::path_to_utf8(entries[0].filename());
    EXPECT_TRUE(std::regex_match(name, std::regex("vyr-18\\.7\\.1-test-[0-9]+-[0-9]+"))) << name;
    EXPECT_TRUE(fs::is_directory(entries[0] / "vyr"));
    EXPECT_TRUE(fs::is_directory(entries[0] / "vyr" / "kivery"));
}

}  // namespace
}  // namespace vyr
