// Handing an agent over to a newer installed agent program, end to end: the running kiv is one
// copy, the host's plugin index names another program in another folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "common/perch.h"
#include "common/registry.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Copies programs into install folders, points the plugin index at one of them and checks how a
// running kiv reacts. `SetUp` installs the kiv that runs, each test arranges the other folders and
// the index, and `run_agent` runs the loop to its end. The newer program is mostly a probe steered
// by files beside it, such as `status.txt` for its exit status, and it leaves a `report.json`
// there. The exit status carries the outcome: 2 for deferred, 42 for a bubble to the parent,
// otherwise the status of the program started.
constexpr int kRunMs = 30000;

std::string program_name() { return std::string(platform::installed_program_name()); }

fs::path probe_path() { return program_beside_tests("handoff_probe"); }

// An install folder holding a program under the installed name.
fs::path install(const fs::path& folder, const fs::path& program) {
    fs::create_directories(folder);
    // The copy takes the installed name whatever the source is called, so the probe is found where
    // the index promises kiv.
    fs::copy_file(program, folder / program_name(), fs::copy_options::overwrite_existing);
    return folder / program_name();
}

std::string index_naming(const fs::path& folder) {
    // Gives `{"version":2,"plugins":{"vyr@tolvek":[{"installPath":"..."}]}}`; `json::array` makes
    // sure that the inner list is an array.
    return json{{"version", 2},
                {"plugins", {{"vyr@tolvek", json::array({{{"installPath", platform::path_to_utf8(folder)}}})}}}}
        .dump();
}

class Handoff : public testing::Test {
protected:
    // Only the path of the index is set here. The file does not exist until a test writes it,
    // which the case without an index relies on.
    void SetUp() override {
        running_ = install(home_.profile() / "running", kiv_path());
        index_ = home_.profile() / ".claude" / "plugins" / "installed_plugins.json";
    }

    void write_index(const fs::path& folder) { spit(index_, index_naming(folder)); }

    // Runs the first copy of kiv as the agent "h", with --live.
    KivResult run_agent(EnvChanges env = {}) {
        // Tells the probe where the index is, so that a test can have it changed during the
        // hand-off.
        env.emplace_back("HANDOFF_PROBE_INDEX", platform::path_to_utf8(index_));
        KivOptions options = home_.options(env);
        options.program = running_;
        // `--trigger-after 1` ends the loop with PULSE_TRIGGER if no hand-off happens, so that
        // text on standard output means that the agent stayed in this program.
        return run_kiv({"poll", "h", "msg", "--force", "--live", "--interval-ms", "200", "--trigger-after", "1"},
                       options, kRunMs);
    }

    // The probe writes its report beside itself. If it never ran there is nothing to parse, and
    // `json::parse` throws and fails the test.
    static json report_of(const fs::path& program) { return json::parse(slurp(program.parent_path() / "report.json")); }

    static std::string ready() { return ready_line("h"); }

    AgentHome home_;
    fs::path running_;
    fs::path index_;
};

TEST_F(Handoff, NoIndexOrAnIndexNamingThisProgramMeansNoHandoff) {
    for (const bool with_index : {false, true}) {
        SCOPED_TRACE(with_index);
        if (with_index) write_index(running_.parent_path());
        const auto r = run_agent();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
        EXPECT_EQ(r.err, ready());
    }
}

// Under a wrapper the loop exits with 2 and starts nothing. It keeps its ready file and registry
// row, unlike a bubble or a real hand-off, which clear both.
TEST_F(Handoff, UnderAWrapperTheLoopOnlyReports) {
    const auto newer = install(home_.profile() / "newer", probe_path());
    write_index(newer.parent_path());
    const auto r = run_agent({{"KIV_UNDER_WRAPPER", ""}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ready() + "HANDOFF_DEFER:h\n");
    EXPECT_TRUE(fs::exists(common::ready_path("h")));
    EXPECT_TRUE(common::lookup_address("h", common::kivery_dir()));
    EXPECT_FALSE(fs::exists(newer.parent_path() / "report.json"));
}

// A loop that is itself a hand-off child does not start a further program. It cleans up and exits
// with 42, which tells its parent to look at the index again.
TEST_F(Handoff, AHandoffChildBubblesUp) {
    const auto newer = install(home_.profile() / "newer", probe_path());
    write_index(newer.parent_path());
    const auto r = run_agent({{"KIV_HANDOFF_CHILD", "1"}});
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ready() + "HANDOFF_BUBBLE:h\n");
    EXPECT_FALSE(fs::exists(common::ready_path("h")));
    EXPECT_FALSE(common::lookup_address("h", common::kivery_dir()));
}

TEST_F(Handoff, StartsTheNewerProgramAndPassesItsStatusOn) {
    const auto newer = install(home_.profile() / "newer", probe_path());
    spit(newer.parent_path() / "status.txt", "7");
    write_index(newer.parent_path());
    // A value left from an earlier start must be replaced by 1, not passed on beside the new one.
    EnvChanges env{{"VYR_TRAMPOLINE_GUARD", "old"}};
    // Names differ only in case on POSIX; Windows has one variable for both spellings.
    const bool case_sensitive_names = !on_windows();
    // A second variable on POSIX, yet it has to go as well: `count` below ignores case and expects
    // exactly one.
    if (case_sensitive_names) env.emplace_back("kiv_handoff_child", "lower");
    const auto r = run_agent(env);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, ready() + status_text("\u2713", "HANDOFF:h target=" + platform::path_to_utf8(newer)));
    EXPECT_FALSE(fs::exists(common::ready_path("h")));
    EXPECT_FALSE(common::lookup_address("h", common::kivery_dir()));

    const json report = report_of(newer);
    // Of the original flags only `--live` is passed on, and the mode becomes `listen`. The
    // interval, trigger and `--force` stay behind.
    EXPECT_EQ(report["args"], json({"poll", "h", "listen", "--live"}));
    std::vector<std::pair<std::string, std::string>> variables;
    // The report lists the environment as name and value pairs, so duplicates and order, which an
    // object would lose, can be checked.
    for (const auto& pair : report["env"]) variables.emplace_back(pair[0], pair[1]);
    const auto count = [&](const std::string& name) {
        return std::count_if(variables.begin(), variables.end(), [&](const auto& v) {
            return common::equal_ignoring_ascii_case(v.first, name);
        });
    };
    EXPECT_EQ(count("KIV_HANDOFF_CHILD"), 1);
    EXPECT_EQ(count("VYR_TRAMPOLINE_GUARD"), 1);
    using Variable = std::pair<std::string, std::string>;
    for (const char* name : {"KIV_HANDOFF_CHILD", "VYR_TRAMPOLINE_GUARD"}) {
        // The one variable left must have the exact upper-case name and the new value.
        EXPECT_NE(std::find(variables.begin(), variables.end(), Variable(name, "1")), variables.end()) << name;
    }
    // Both come last, in this order. Windows hands a child its block in an order of its own.
    if (case_sensitive_names) {
        // Keeps the index `size() - 2` below from wrapping round on a short list.
        ASSERT_GE(variables.size(), 2u);
        EXPECT_EQ(variables[variables.size() - 2], Variable("KIV_HANDOFF_CHILD", "1"));
        EXPECT_EQ(variables.back(), Variable("VYR_TRAMPOLINE_GUARD", "1"));
    }
    // The rest of the environment passes through, so the new program works in the same home.
    EXPECT_TRUE(std::any_of(variables.begin(), variables.end(), [&](const auto& v) {
        return v.first == "VYR_HOME" && v.second == platform::path_to_utf8(home_.home());
    }));
}

// The first probe exits with 42 while the index comes to name the newest folder. The parent reads
// it again, starts the second probe and ends with that one's 0.
TEST_F(Handoff, ABubbleFromTheChildStartsTheNextInstall) {
    const auto newer = install(home_.profile() / "newer", probe_path());
    const auto newest = install(home_.profile() / "newest", probe_path());
    spit(newer.parent_path() / "status.txt", "42");
    // Holds the index that is to be in force once the first probe has ended.
    spit(newer.parent_path() / "next_index.json", index_naming(newest.parent_path()));
    spit(newest.parent_path() / "status.txt", "0");
    write_index(newer.parent_path());
    const auto r = run_agent();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ready() + status_text("\u2713", "HANDOFF:h target=" + platform::path_to_utf8(newer)) +
                         status_text("\u2713", "HANDOFF_RESPAWN:h next=" + platform::path_to_utf8(newest)) +
                         status_text("\u2713", "HANDOFF:h target=" + platform::path_to_utf8(newest)));
    // The second start gets the same arguments as the first, not ones built on top of them.
    EXPECT_EQ(report_of(newest)["args"], json({"poll", "h", "listen", "--live"}));
}

// After the bubble the index names the running program itself, so there is no target left. The
// parent reports the race and exits with the child's 42.
TEST_F(Handoff, ABubbleWithNothingLeftToStartIsARace) {
    const auto newer = install(home_.profile() / "newer", probe_path());
    spit(newer.parent_path() / "status.txt", "42");
    spit(newer.parent_path() / "next_index.json", index_naming(running_.parent_path()));
    write_index(newer.parent_path());
    const auto r = run_agent();
    EXPECT_EQ(r.status, 42);
    EXPECT_TRUE(r.err.ends_with("\x1b[31m\u26A0 HANDOFF_RESPAWN_RACE:h handoff_available=None after bubble\x1b[0m\n"))
        << r.err;
}

TEST_F(Handoff, AProgramThatCannotStartFails) {
    const fs::path broken = home_.profile() / "broken" / program_name();
    // A plain text file under the installed name: the target exists, so the loop picks it, and
    // only the start itself fails.
    spit(broken, "not a program");
    write_index(broken.parent_path());
    const auto r = run_agent();
    EXPECT_EQ(r.status, 1);
    const std::string head = "\x1b[31m\u26A0 HANDOFF_FAILED:h ";
    // Searched for instead of compared whole, because the cause that follows depends on the
    // platform.
    const auto at = r.err.find(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\x1b[0m\n")) << r.err;
    // The 5 is the length of the closing `\x1b[0m\n`, so anything longer than head plus 5 has a
    // cause between them.
    EXPECT_GT(r.err.size(), at + head.size() + 5) << "the failure names its cause: " << r.err;
    // The ready file is gone even though no program took over.
    EXPECT_FALSE(fs::exists(common::ready_path("h")));
}

TEST_F(Handoff, AnInstallPathThatIsEmptyOrRelativeIsNoTarget) {
    // The children run in the work folder: a program there must never be taken for the install.
    install(home_.work(), probe_path());
    // Each spelling of `tools` below would lead here if it were resolved against the work folder.
    install(home_.work() / "tools", probe_path());
    for (const char* install_path : {"", "tools", "./tools", "tools/"}) {
        SCOPED_TRACE(install_path);
        spit(index_, json{{"plugins", {{"vyr@tolvek", json::array({{{"installPath", install_path}}})}}}}.dump());
        const auto r = run_agent();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
        EXPECT_EQ(r.err, ready());
        // A report in either folder would show that the probe there had been started.
        EXPECT_FALSE(fs::exists(home_.work() / "report.json"));
        EXPECT_FALSE(fs::exists(home_.work() / "tools" / "report.json"));
    }
}

TEST_F(Handoff, AnInterruptDuringTheHandoffReachesTheChild) {
    if (on_windows()) {
        GTEST_SKIP() << "a Windows console delivers its events to every process attached to it, the child "
                        "included; there is nothing to pass on";
    }
    const auto newer = install(home_.profile() / "newer", probe_path());
    // Makes the probe stay alive: it writes `lingering` once it is up and `lingered` if it gets to
    // the end of its wait.
    spit(newer.parent_path() / "linger.txt", "");
    write_index(newer.parent_path());
    KivOptions options = home_.options({{"HANDOFF_PROBE_INDEX", platform::path_to_utf8(index_)}});
    options.program = running_;
    // `run_agent` would block until the exit, and this test must interrupt the parent meanwhile.
    // There is no trigger time, so the loop cannot end that way first.
    KivChild agent({"poll", "h", "msg", "--force", "--live", "--interval-ms", "200"}, options);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The interrupt has to wait for the child's marker; sent sooner, it would reach a parent with
    // no child to pass it to.
    while (!fs::exists(newer.parent_path() / "lingering") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(newer.parent_path() / "lingering")) << agent.err();
    ASSERT_TRUE(agent.interrupt());
    const auto status = agent.wait_exit(10000);
    ASSERT_TRUE(status.has_value()) << "the parent kept waiting for a child that never heard the interrupt";
    // SIGINT is signal 2, and a process ended by a signal is reported as 128 plus its number, here
    // 130.
    EXPECT_EQ(*status, 128 + 2) << "the child ended by the same SIGINT and its status is passed on";
    // Without this file the child was cut short, not merely finished before the parent looked.
    EXPECT_FALSE(fs::exists(newer.parent_path() / "lingered"));
}

}  // namespace
}  // namespace vyr::test
