// The pulse commands and argument checks of the kiv program, run as a real child process.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

KivOptions in_home(const fs::path& home) {
    return KivOptions{{{"VYR_HOME", platform::path_to_utf8(home)}}, std::nullopt, "", std::nullopt};
}

TEST(KivProgram, VersionAndUsage) {
    const auto version = run_kiv({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vyr v1.10.15\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"pulse"}, {"pulse", "add", "a", "msg"}, {"pulse", "add", "a", "--in", "x", "m"},
             {"pulse", "add", "a", "--in", "1", "--at", "2", "m"}, {"nonsense"}}) {
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(KivProgram, BadAgentIdsAreRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    std::vector<std::string> ids{"", ".", "..", "a/b", "a\\b", std::string("a\x01", 2), "tab\tid"};
    // Windows passes arguments as UTF-16, so only POSIX can hand the program bytes that are not UTF-8.
    if (!on_windows()) ids.push_back("\xFF");
    for (const std::string& id : ids) {
        for (const auto& args : std::vector<std::vector<std::string>>{{"pulse", "add", id, "--in", "5", "m"},
                                                                      {"pulse", "list", id}}) {
            const auto r = run_kiv(args, in_home(home));
            EXPECT_EQ(r.status, 2) << id;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("kiv: invalid agent id")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    EXPECT_FALSE(fs::exists(home));
}

TEST(KivProgram, PulseAddThenList) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    ScopedEnv env;
    env.set("VYR_HOME", platform::path_to_utf8(home));
    const auto before = kiv::now_secs();
    ASSERT_EQ(run_kiv({"pulse", "add", "agent", "--in", "60", "first"}, in_home(home)).status, 0);
    const auto add_at = run_kiv({"pulse", "add", "agent", "--at", "0", "two\nlines"}, in_home(home));
    EXPECT_EQ(add_at.status, 0);
    EXPECT_EQ(add_at.out + add_at.err, "");

    const auto [entries, mtime] = kiv::load_pulse_file(kiv::pulse_file_path("agent"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GE(entries[0].epoch, before + 60);
    EXPECT_LE(entries[0].epoch, before + 62);
    EXPECT_EQ(entries[1], (kiv::PulseEntry{"two\nlines", 0}));

    const auto list = run_kiv({"pulse", "list", "agent"}, in_home(home));
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, std::to_string(entries[0].epoch) + "\t" + common::local_iso_time(entries[0].epoch) +
                            "\tfirst\n0\t" + common::local_iso_time(0) + "\ttwo\\nlines\n");
    EXPECT_EQ(run_kiv({"pulse", "list", "nobody"}, in_home(home)).out, "");
}

TEST(KivProgram, PulseAddOnUnreadableFileFailsAndKeepsIt) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path pulse_file = home / "pulses" / "agent.json";
    fs::create_directories(pulse_file);
    const auto r = run_kiv({"pulse", "add", "agent", "--in", "5", "m"}, in_home(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kiv: cannot add pulse to " + platform::path_to_utf8(pulse_file) + ": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_TRUE(fs::is_directory(pulse_file));
}

}  // namespace
}  // namespace vyr::test
