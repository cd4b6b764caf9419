// The scenarios' helpers: the watch for a fired pulse, agent ids, clean-up and the shared sandbox.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "scenarios/sandbox.h"
#include "support/sandbox.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One row of the table below. An absent pulse file (nullopt) and an empty one ("") are separate
// inputs, because the first leaves nothing to read and the second leaves text that is not "[]".
struct FireCase {
    const char* what;
    std::optional<std::string> pulse_file;  // none: no pulse file at all
    std::vector<std::string> spooled;       // bodies queued for the agent by itself
    bool fired;
};

// Either proof is enough by itself: a pulse file that reads "[]" once its ends are trimmed, or a
// spooled body that begins with "TIMED PULSE" and a blank. The row "fired pulse after other
// messages" shows this: its file still holds an entry and its first body is "hello", yet the
// second body makes the answer true.
TEST(WaitForFire, DecidesFromThePulseFileAndTheSpool) {
    const std::vector<FireCase> cases = {
        {"drained file", "[]", {}, true},
        {"drained file with blanks and a line break", "  \t[]\n", {}, true},
        {"drained file with wide spaces", "\u00A0[]\u3000\r\n", {}, true},
        {"a blank inside the brackets", "[ ]", {}, false},
        {"a pending entry", "[\n  {\n    \"epoch\": 100,\n    \"message\": \"hi\"\n  }\n]", {}, false},
        {"no pulse file, empty spool", std::nullopt, {}, false},
        {"an empty pulse file", "", {}, false},
        {"fired pulse in the spool", std::nullopt, {"TIMED PULSE (target=1; fired=2): hi"}, true},
        {"fired pulse after other messages", "[{\"epoch\":1,\"message\":\"x\"}]", {"hello", "TIMED PULSE x"}, true},
        {"no blank after the tag", std::nullopt, {"TIMED PULSE"}, false},
        {"tag run into the text", std::nullopt, {"TIMED PULSE(target=1)"}, false},
        {"tag only further in", std::nullopt, {"note: TIMED PULSE (target=1; fired=2): hi"}, false},
        {"lower case tag", std::nullopt, {"timed pulse (target=1)"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each row lets all of them use the same id without seeing the file or the
        // spool of the row before.
        test::SandboxHome home;
        const std::string id = "watched";
        if (c.pulse_file) test::spit(kiv::pulse_file_path(id), *c.pulse_file);
        for (const auto& body : c.spooled) ASSERT_TRUE(common::spool_message(id, id, body, common::kivery_dir()));
        // A row that expects false waits out the whole 300 ms, so the eight of them add about 2.4
        // s to the run.
        EXPECT_EQ(kiv::wait_for_fire(id, 300ms), c.fired);
    }
}

// The first look happens before any pause: a time-out shorter than one 200 ms step still sees it.
TEST(WaitForFire, LooksOnceBeforeTheFirstPause) {
    test::SandboxHome home;
    test::spit(kiv::pulse_file_path("early"), "[]");
    EXPECT_TRUE(kiv::wait_for_fire("early", 150ms));

    // A second id without a pulse file, so that only the spool can supply the proof here.
    ASSERT_TRUE(common::spool_message("early-spool", "early-spool", "TIMED PULSE (target=1; fired=1): x",
                                      common::kivery_dir()));
    EXPECT_TRUE(kiv::wait_for_fire("early-spool", 150ms));
}

// A pulse that the loop has already handed out is no longer in the spool; only the file counts then.
TEST(WaitForFire, DeliveredPulseIsNotSeenInTheSpool) {
    test::SandboxHome home;
    const std::string id = "taken";
    ASSERT_TRUE(common::spool_message(id, id, "TIMED PULSE (target=1; fired=1): x", common::kivery_dir()));
    // Taking the messages empties the spool. Without this step the body queued above would still
    // count and the next check would see true.
    ASSERT_TRUE(common::take_ready_messages(id, common::kivery_dir()));
    EXPECT_FALSE(kiv::wait_for_fire(id, 300ms));
    test::spit(kiv::pulse_file_path(id), "[]");
    EXPECT_TRUE(kiv::wait_for_fire(id, 300ms));
}

TEST(WaitForFire, KeepsLookingUntilTheProofAppears) {
    test::SandboxHome home;
    const std::string id = "later";
    const auto path = kiv::pulse_file_path(id);
    // A pending entry makes the first look fail, so the answer has to come from a later one.
    test::spit(path, "[{\"epoch\":1,\"message\":\"x\"}]");
    const auto started = Clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(600ms);
        kiv::write_pulse_file(path, {});
    });
    // The result is kept and checked only after the join. A fatal assertion between starting the
    // thread and joining it would leave the function with a joinable std::thread, which terminates
    // the program.
    const bool fired = kiv::wait_for_fire(id, 10s);
    const auto elapsed = Clock::now() - started;
    writer.join();
    EXPECT_TRUE(fired);
    // The clock was read before the writer started its 600 ms sleep, so an earlier return would
    // mean the pending entry was taken for a fired pulse.
    EXPECT_GE(elapsed, 600ms);
    // Well under the 10 s time-out: the wait ended on the proof and not because its time ran out.
    EXPECT_LT(elapsed, 5s);
}

TEST(WaitForFire, GivesUpAfterTheTimeOut) {
    test::SandboxHome home;
    const auto started = Clock::now();
    EXPECT_FALSE(kiv::wait_for_fire("never", 700ms));
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 700ms);
    // The upper bound is loose on purpose of slow machines; only the lower one is exact.
    EXPECT_LT(elapsed, 5s);
}

TEST(MakeAgentId, IsPrefixPidAndCurrentUnixNanoseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string id = kiv::make_agent_id("mid-iter");
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    std::smatch parts;
    // The match results point into id, so id has to be a named string that outlives parts.
    ASSERT_TRUE(std::regex_match(id, parts, std::regex("mid-iter-([0-9]+)-([0-9]+)"))) << id;
    EXPECT_EQ(parts[1].str(), std::to_string(platform::current_pid()));
    // Nanoseconds since 1970 have 19 digits at present, which fits the 64 bits of long long. The
    // two clock readings around the call bracket the value.
    const auto nanos = std::stoll(parts[2].str());
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);
    EXPECT_NE(kiv::make_agent_id("startup-scan"), kiv::make_agent_id("mid-iter"));
}

// The agent "kept" gets a pulse file and a perch of its own, to show that the removal goes by id
// and does not sweep the shared folders.
TEST(CleanupAgent, RemovesThePulseFileAndTheWholePerchOnly) {
    test::SandboxHome home;
    const std::string id = "gone";
    ASSERT_TRUE(kiv::add_pulse(id, 100, "x"));
    ASSERT_TRUE(kiv::add_pulse("kept", 100, "y"));
    ASSERT_TRUE(common::spool_message(id, "a", "hi", common::kivery_dir()));
    const auto perch = common::perch_dir(id);
    test::spit(perch / "ready", "");
    // A file one level down: the perch can only disappear if its subfolders are removed with their
    // contents.
    test::spit(perch / "inbox" / "note.msg", "m");
    test::spit(common::perch_dir("kept") / "ready", "");

    kiv::cleanup_agent(id);
    EXPECT_FALSE(fs::exists(kiv::pulse_file_path(id)));
    EXPECT_FALSE(fs::exists(perch));
    EXPECT_TRUE(fs::exists(kiv::pulse_file_path("kept")));
    EXPECT_TRUE(fs::exists(common::perch_dir("kept") / "ready"));

    // Nothing left to remove is not an error.
    kiv::cleanup_agent(id);
    EXPECT_FALSE(fs::exists(perch));
}

// Returns entries of every kind, not just folders, and does not descend. A size of 1 therefore
// also proves that no stray file lies beside the sandbox root.
std::vector<fs::path> folders_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
    return found;
}

// Both platforms' temporary-folder variables point into the test's own folder.
void use_temp_folder(test::ScopedEnv& env, const fs::path& dir) {
    const auto text = platform::path_to_utf8(dir);
    env.set("TMPDIR", text);
    env.set("TMP", text);
    env.set("TEMP", text);
}

// These are the variables that build_sandbox overwrites, as the next test checks. Call this before
// the build, while they still have their former values.
void remember_sandbox_variables(test::ScopedEnv& env) {
    for (const char* name : {"HOME", "USERPROFILE", "VYR_HOME", "VYR_TRAMPOLINE_GUARD"}) {
        env.keep(name);
    }
}

TEST(BuildSandbox, MakesTheRootAndHomeAndPointsTheEnvironmentAtThem) {
    test::TempDir temp;
    test::ScopedEnv env;
    use_temp_folder(env, temp.path());
    remember_sandbox_variables(env);

    const fs::path root = kiv::build_sandbox();
    const auto found = folders_in(temp.path());
    ASSERT_EQ(found.size(), 1u);
    // Compares the folders themselves and not their spelling, since a temporary path may be
    // written in more than one way, for example through a symbolic link.
    EXPECT_TRUE(fs::equivalent(found[0], root));
    const auto name = platform::path_to_utf8(root.filename());
    EXPECT_TRUE(std::regex_match(name, std::regex("vyr-18\\.7\\.1-test-" + std::to_string(platform::current_pid()) +
                                                  "-[0-9]+")))
        << name;
    EXPECT_TRUE(fs::is_directory(root / "vyr"));
    EXPECT_EQ(platform::env_text("HOME"), platform::path_to_utf8(root));
    EXPECT_EQ(platform::env_text("USERPROFILE"), platform::path_to_utf8(root));
    EXPECT_EQ(platform::env_text("VYR_HOME"), platform::path_to_utf8(root / "vyr"));
    EXPECT_EQ(platform::env_text("VYR_TRAMPOLINE_GUARD"), "1");
    // The library's stores now land in the sandbox.
    EXPECT_EQ(common::home_root(), root / "vyr");
}

TEST(SandboxRootName, JoinsPidAndNanoseconds) {
    // The time is passed as text and lands in the name digit for digit.
    EXPECT_EQ(kiv::sandbox_root_name(4242, "1700000000123456789"), "vyr-18.7.1-test-4242-1700000000123456789");
    EXPECT_EQ(kiv::sandbox_root_name(7, "0"), "vyr-18.7.1-test-7-0");
}

// The one test of this program that calls setup_sandbox: it runs once per process.
TEST(SetupSandbox, ConcurrentCallersWaitForOneBuild) {
    test::TempDir temp;
    test::ScopedEnv env;
    use_temp_folder(env, temp.path());
    remember_sandbox_variables(env);
    // A marker value: a caller that returned before the build was finished would read this instead
    // of the sandbox's home.
    platform::set_env("VYR_HOME", "before-setup");

    constexpr int kCallers = 6;
    // Holds the threads until all six have arrived, so that their calls overlap as closely as
    // possible.
    std::barrier start(kCallers);
    std::vector<std::string> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference and lives until the joins below.
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            kiv::setup_sandbox();
            // Each thread writes only its own element of a vector that is already full size, so no
            // lock is needed; the joins come before the reading.
            seen[i] = platform::env_text("VYR_HOME").value_or("");
        });
    }
    for (auto& caller : callers) caller.join();

    const auto found = folders_in(temp.path());
    ASSERT_EQ(found.size(), 1u) << "the sandbox is built exactly once";
    const auto home = platform::path_to_utf8(found[0] / "vyr");
    for (const auto& value : seen) EXPECT_EQ(value, home) << "every caller returns after the environment is set";

    // Later calls return at once and change nothing.
    platform::set_env("VYR_HOME", "after-setup");
    kiv::setup_sandbox();
    // A second build would have replaced this value with a sandbox path.
    EXPECT_EQ(platform::env_text("VYR_HOME"), "after-setup");
    EXPECT_EQ(folders_in(temp.path()).size(), 1u);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(kiv::trim_white_space(" \t\n\v\f\r[]\r\n"), "[]");
    // These characters take two or three bytes each in UTF-8, so trimming must go by whole
    // characters. The blank between the brackets stays, which is why "[ ]" does not count as
    // drained.
    EXPECT_EQ(kiv::trim_white_space("\u0085\u2028[ ]\u205F"), "[ ]");
    EXPECT_EQ(kiv::trim_white_space("\u200B[]"), "\u200B[]") << "a zero-width space is not white space";
    EXPECT_EQ(kiv::trim_white_space("   "), "");
    EXPECT_EQ(kiv::trim_white_space(""), "");
}

}  // namespace
}  // namespace vyr
