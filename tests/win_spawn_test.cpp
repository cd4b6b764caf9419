/*
 * Checks what a hand-off child is given, first as data and then by starting real children. The
 * early tests compare the built command line, environment block, argument list and environment
 * pairs with exact values. The later ones run a small probe program that writes what it received
 * to a JSON file or ends with a requested status, and compare that with what was passed. Where the
 * platforms differ, the expected value is chosen at run time or the test is skipped.
 */
#include "common/win_spawn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

using test::on_windows;

std::filesystem::path probe_path() { return test::program_beside_tests("spawn_probe"); }

// Parsing empty text would throw, so an empty report is read as JSON null, which then differs from
// the list a test compares it with.
nlohmann::ordered_json read_report(const std::filesystem::path& file) {
    const std::string text = test::slurp(file);
    return nlohmann::ordered_json::parse(text.empty() ? std::string("null") : text);
}

// --- command line --------------------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::u16string expected;  // without the terminating NUL
};

TEST(BuildCommandLine, QuotesEveryPartSoTheChildGetsItBack) {
    const std::vector<CommandLineCase> cases = {
        {"program with a space and two arguments", "C:\\a b\\kiv.exe", {"x", "--flag"},
         u"\"C:\\a b\\kiv.exe\" \"x\" \"--flag\""},
        {"no arguments", "C:\\a b\\kiv.exe", {}, u"\"C:\\a b\\kiv.exe\""},
        {"hand-off arguments", "C:\\Users\\me\\.claude\\plugins\\vyr\\kiv.exe", {"poll", "agent-7", "listen", "--live"},
         u"\"C:\\Users\\me\\.claude\\plugins\\vyr\\kiv.exe\" \"poll\" \"agent-7\" \"listen\" \"--live\""},
        {"quotation marks", "C:\\kiv.exe", {"say \"hi\""}, u"\"C:\\kiv.exe\" \"say \\\"hi\\\"\""},
        {"trailing backslash", "C:\\kiv.exe", {"C:\\dir\\"}, u"\"C:\\kiv.exe\" \"C:\\dir\\\\\""},
        {"backslashes before a quotation mark", "C:\\kiv.exe", {"a\\\\\"b"}, u"\"C:\\kiv.exe\" \"a\\\\\\\\\\\"b\""},
        {"inner backslashes stay single", "C:\\kiv.exe", {"a\\b\\\\c"}, u"\"C:\\kiv.exe\" \"a\\b\\\\c\""},
        {"empty argument", "C:\\kiv.exe", {""}, u"\"C:\\kiv.exe\" \"\""},
        {"text beyond ASCII", "C:\\vyr\xC3\xBC\\kiv.exe", {"\xE2\x82\xAC\xF0\x9D\x84\x9E"},
         u"\"C:\\vyr\u00FC\\kiv.exe\" \"\u20AC\U0001D11E\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string line = platform::build_command_line(platform::path_from_utf8(c.program), c.args);
        // Taking the last character of an empty string is undefined, so an empty line must end the
        // test first.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), u'\0');
        // The NUL is part of the returned text and not just the string's own terminator, hence the
        // explicit one here.
        EXPECT_EQ(line, c.expected + u'\0');
    }
}

TEST(BuildCommandLine, WindowsParserGivesBackEveryArgument) {
    if (!on_windows()) GTEST_SKIP() << "CommandLineToArgvW exists only on Windows; POSIX passes argv as it is";
    const std::string program = "C:\\Program Files\\vyr\\kiv.exe";
    const std::vector<std::string> args = {
        "poll", "say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "two words", "tab\there", "\"", "\\", "\\\\server\\share\\",
        "\xC3\xBC\xE2\x82\xAC", "end\\\\"};
    // Builds the line and takes it apart with the system's own parser, so the quoting is judged by
    // its reader and not by expected text. The arguments include a lone quotation mark, a lone
    // backslash and an empty string.
    const auto split = platform::split_windows_command_line(platform::build_command_line(platform::path_from_utf8(program), args));
    ASSERT_TRUE(split.has_value());
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(*split, expected);
}

// --- environment block ---------------------------------------------------------------------

TEST(BuildEnvironmentBlock, PairsInGivenOrderEachEndedByNulThenOneMore) {
    struct Case {
        const char* name;
        Env env;
        std::optional<std::u16string> expected;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the expected text; without it the literal would end at
    // the first one. One pair A=1 gives A=1, its NUL and the closing NUL. A drive entry has a name
    // that itself begins with an equals sign, so =C: with C:\work gives =C:=C:\work.
    const std::vector<Case> cases = {
        {"empty list: no block, the child inherits", {}, std::nullopt},
        {"two pairs", {{"A", "1"}, {"B", "2"}}, u"A=1\0B=2\0\0"s},
        {"order and duplicates kept", {{"B", "2"}, {"A", "1"}, {"A", "3"}}, u"B=2\0A=1\0A=3\0\0"s},
        {"empty value", {{"E", ""}}, u"E=\0\0"s},
        {"drive folder entry", {{"=C:", "C:\\work"}}, u"=C:=C:\\work\0\0"s},
        {"text beyond ASCII", {{"NAME", "\xC3\xBC \xF0\x9D\x84\x9E"}}, u"NAME=\u00FC \U0001D11E\0\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_environment_block(c.env), c.expected);
    }
}

// --- what a hand-off child gets ------------------------------------------------------------

TEST(HandoffChildArguments, PsycheWinsOverLive) {
    struct Case {
        bool live;
        bool psyche;
        std::vector<std::string> expected;
    };
    // With both flags set the child gets --psyche alone, never the two together.
    const std::vector<Case> cases = {
        {false, false, {"poll", "agent-7", "listen"}},
        {true, false, {"poll", "agent-7", "listen", "--live"}},
        {false, true, {"poll", "agent-7", "listen", "--psyche"}},
        {true, true, {"poll", "agent-7", "listen", "--psyche"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "live=" << c.live << " psyche=" << c.psyche);
        EXPECT_EQ(handoff_child_arguments("agent-7", c.live, c.psyche), c.expected);
    }
}

TEST(HandoffChildEnvironment, MarkersAppearOnceWhateverTheirSpellingBefore) {
    test::ScopedEnv env;
    // Where names are case-sensitive, this and the next line set two separate variables; on
    // Windows the second replaces the value of the first. Either way a single marker with the
    // value 1 must remain.
    env.set("kiv_handoff_child", "stale");
    env.set("KIV_HANDOFF_CHILD", "0");
    env.set("Vyr_Trampoline_Guard", "old");
    env.set("VYR_H4_KEPT", "kept = as is");

    const Env child = handoff_child_environment();

    // The checks below index from the end, so a shorter list has to stop the test here.
    ASSERT_GE(child.size(), 2u);
    EXPECT_EQ(child[child.size() - 2], (std::pair<std::string, std::string>{"KIV_HANDOFF_CHILD", "1"}));
    EXPECT_EQ(child.back(), (std::pair<std::string, std::string>{"VYR_TRAMPOLINE_GUARD", "1"}));
    const auto named = [&](const std::string& name) {
        // Counting without regard to case finds a leftover in another spelling, which a search for
        // the exact name would miss.
        return std::ranges::count_if(child, [&](const auto& pair) { return equal_ignoring_ascii_case(pair.first, name); });
    };
    EXPECT_EQ(named("KIV_HANDOFF_CHILD"), 1);
    EXPECT_EQ(named("VYR_TRAMPOLINE_GUARD"), 1);

    // Everything else is passed on unchanged and in the platform's order.
    Env others = platform::environment_pairs();
    std::erase_if(others, [](const auto& pair) {
        return equal_ignoring_ascii_case(pair.first, "KIV_HANDOFF_CHILD") || equal_ignoring_ascii_case(pair.first, "VYR_TRAMPOLINE_GUARD");
    });
    // The two markers come last, so cutting off two pairs leaves the inherited part, which must
    // match in content and order.
    EXPECT_EQ(Env(child.begin(), child.end() - 2), others);
    // The value has an equals sign of its own, so splitting a variable anywhere but at its first
    // one would show here.
    EXPECT_NE(std::ranges::find(child, std::pair<std::string, std::string>{"VYR_H4_KEPT", "kept = as is"}), child.end());
}

// --- real children -------------------------------------------------------------------------

TEST(SpawnAndWait, PassesTheChildsStatusOn) {
    struct Case {
        std::vector<std::string> args;
        int posix;
        int windows;
    };
    // POSIX keeps the low eight bits of an exit status, so 259 arrives as 3 and -2 as 254, while
    // Windows keeps all 32 bits and -2 stays -2. A child ended by SIGTERM is reported on POSIX as
    // 128 + 15 = 143.
    const std::vector<Case> cases = {
        {{"exit", "0"}, 0, 0},
        {{"exit", "1"}, 1, 1},
        {{"exit", "42"}, 42, 42},
        {{"exit", "255"}, 255, 255},
        // STILL_ACTIVE cannot be told from a child that is still running, so it reads as -1.
        {{"exit", "259"}, 259 & 0xFF, -1},
        {{"exit", "-2"}, 254, -2},
        {{"raise-term"}, 128 + 15, 3},
    };
    const bool windows = on_windows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto status = spawn_and_wait(probe_path(), c.args, {});
        // A failed start is an error text, apart from any status the child may return, so it must
        // be ruled out before the status is read.
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, windows ? c.windows : c.posix);
    }
}

TEST(SpawnAndWait, MissingProgramGivesTheCauseAsText) {
    test::TempDir dir;
    const auto status = spawn_and_wait(dir.path() / "kiv-missing", {"poll", "a", "listen"}, {{"A", "1"}});
    ASSERT_FALSE(status.has_value());
    // Both systems use the number 2 for a file that was not found, but only the POSIX text adds
    // the system's message.
    EXPECT_EQ(status.error(), on_windows() ? "CreateProcessW failed (err=2)"
                                           : "posix_spawn failed (err=2): No such file or directory");
}

TEST(SpawnAndWait, ArgumentsArriveIntact) {
    test::TempDir dir;
    const auto report = dir.path() / "args.json";
    const std::vector<std::string> tricky = {
        "poll", "say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "two words", "\"", "\\", "\xC3\xBC\xE2\x82\xAC"};
    // The first two arguments tell the probe what to report and where; its report is expected to
    // list just those that follow.
    std::vector<std::string> args{"args", platform::path_to_utf8(report)};
    args.insert(args.end(), tricky.begin(), tricky.end());

    const auto status = spawn_and_wait(probe_path(), args, {});
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_report(report), nlohmann::ordered_json(tricky));
}

// Wine appends variables of its own (WINE*, SystemRoot) after the block; Windows and POSIX do not.
// It also moves these there when they are in the block, so they are left out of order checks.
Env without_wine_own(Env env) {
    std::erase_if(env, [](const auto& pair) {
        return pair.first.starts_with("WINE") || pair.first == "SystemDrive" || pair.first == "SystemRoot";
    });
    return env;
}

Env leading_pairs(const Env& seen, std::size_t count) {
    // The count is capped at what the child saw, so a list that is too short gives a failed
    // comparison and not a read past its end.
    return Env(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(count, seen.size())));
}

TEST(SpawnAndWait, GivenEnvironmentReplacesOurs) {
    test::TempDir dir;
    const auto report = dir.path() / "env.json";
    test::ScopedEnv env;
    // Set in the parent but not in the given list: finding it in the child would mean that the
    // list was added to our environment and did not replace it.
    env.set("VYR_H4_NOT_GIVEN", "parent only");
    const Env given = {{"VYR_H4_B", "second"}, {"VYR_H4_A", "x = y"}, {"VYR_H4_TEXT", "\xC3\xBC \xF0\x9D\x84\x9E"}};

    const auto status = spawn_and_wait(probe_path(), {"env", platform::path_to_utf8(report)}, given);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0);
    const auto seen = read_report(report).get<Env>();
    // Only the leading pairs are compared, because Wine may add its own behind them. On POSIX the
    // size check that follows rules out additions altogether.
    EXPECT_EQ(leading_pairs(seen, given.size()), given);
    if (!on_windows()) EXPECT_EQ(seen.size(), given.size());
    EXPECT_EQ(std::ranges::count_if(seen, [](const auto& p) { return p.first == "VYR_H4_NOT_GIVEN"; }), 0);
}

TEST(SpawnAndWait, HandoffEnvironmentArrivesAsComposed) {
    test::TempDir dir;
    const auto report = dir.path() / "env.json";
    test::ScopedEnv env;
    // A stale marker in another spelling must be gone from the composed list and must not come
    // back from the parent when the child starts.
    env.set("kiv_handoff_child", "stale");
    env.set("VYR_H4_PASSED", "yes");

    const Env composed = handoff_child_environment();
    const auto status = spawn_and_wait(probe_path(), {"env", platform::path_to_utf8(report)}, composed);
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto seen = read_report(report).get<Env>();
    const Env expected = without_wine_own(composed);
    // The variables Wine moves are taken out of both lists, since their place in the child's list
    // can differ from their place in the block.
    EXPECT_EQ(leading_pairs(without_wine_own(seen), expected.size()), expected);
    EXPECT_EQ(std::ranges::count_if(seen, [](const auto& p) { return equal_ignoring_ascii_case(p.first, "KIV_HANDOFF_CHILD"); }), 1);
}

TEST(SpawnAndWait, EmptyEnvironmentListInheritsOurs) {
    test::TempDir dir;
    const auto report = dir.path() / "env.json";
    test::ScopedEnv env;
    env.set("VYR_H4_INHERITED", "from the parent");

    // An empty list means that the child inherits, not that it starts with no variables.
    const auto status = spawn_and_wait(probe_path(), {"env", platform::path_to_utf8(report)}, {});
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto seen = read_report(report).get<Env>();
    EXPECT_NE(std::ranges::find(seen, std::pair<std::string, std::string>{"VYR_H4_INHERITED", "from the parent"}),
              seen.end());
}

TEST(SpawnAndWait, OnlyTheStandardDescriptorsReachTheChild) {
    if (on_windows()) GTEST_SKIP() << "descriptors are a POSIX notion; Windows passes an explicit handle list";
    test::TempDir dir;
    const auto report = dir.path() / "fds.json";
    // fopen leaves the descriptor inheritable, as a careless library would.
    const auto held = dir.path() / "held";
    test::spit(held, "x");
    std::FILE* leak = std::fopen(platform::path_to_utf8(held).c_str(), "r");
    ASSERT_NE(leak, nullptr);

    const auto status = spawn_and_wait(probe_path(), {"fds", platform::path_to_utf8(report)}, {});
    // The file has to stay open until the child has run, or there would be nothing to inherit.
    // Closing it before the assertion releases it also when the start failed.
    std::fclose(leak);
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto fds = read_report(report).get<std::vector<int>>();
    // With an empty report the loop below would check nothing and the test would pass.
    EXPECT_FALSE(fds.empty());
    for (const int fd : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " was inherited";
}

TEST(SpawnAndWait, WorksFromAProcessWithoutStandardStreams) {
    // The probe closes its three streams and then starts a child that exits with 42.
    const auto status = spawn_and_wait(probe_path(), {"without-streams"}, {});
    ASSERT_TRUE(status.has_value()) << status.error();
    // The 42 belongs to the inner child; seeing it here means that the probe could start a child
    // without streams and passed its status on.
    EXPECT_EQ(*status, 42);
}

TEST(SpawnAndWait, JobThatRefusesBreakawayStillStartsTheChild) {
    if (!on_windows()) GTEST_SKIP() << "job objects exist only on Windows";
    // The probe joins a job without break-away rights and then starts a child that exits with 42.
    const auto status = spawn_and_wait(probe_path(), {"in-job"}, {});
    ASSERT_TRUE(status.has_value()) << status.error();
    // A start that insisted on leaving the job would be refused, so the inner child's 42 shows
    // that it was started all the same.
    EXPECT_EQ(*status, 42);
}

}  // namespace
}  // namespace vyr::common
