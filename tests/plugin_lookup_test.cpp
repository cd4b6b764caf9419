/*
 * Checks how the installed kiv is found through the coding host's plugin index, when two paths
 * count as the same executable, and when a running program should hand off to the installed one.
 * The lookup takes no path: it starts from USERPROFILE or HOME, so the fixture points both at a
 * temporary profile before a test writes an index and puts files into the install folders. The
 * hand-off answer also depends on which program is asking. Inside this process that is the test
 * program, so the last tests start a probe as a child and read its answer.
 */
#include "common/plugin_lookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/spawn.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

namespace fs = std::filesystem;

using test::on_windows;

fs::path program_in(const fs::path& folder) {
    return folder / platform::path_from_utf8(platform::installed_program_name());
}

// Gives the path as a JSON string with its quotes and escapes, so C:\p becomes "C:\\p". Text
// around it must not add quotes.
std::string json_text(const fs::path& path) { return nlohmann::ordered_json(platform::path_to_utf8(path)).dump(); }

fs::path ascii_upper_case(const fs::path& path) {
    std::string text = platform::path_to_utf8(path);
    for (char& c : text) {
        // Only the bytes of a to z change, so the bytes of other UTF-8 characters stay intact: 'k'
        // is 107, and 107 - 97 + 65 = 75 is 'K'.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return platform::path_from_utf8(text);
}

void write_index(const fs::path& profile, const std::string& text) {
    test::spit(profile / ".claude" / "plugins" / "installed_plugins.json", text);
}

std::string index_naming(const fs::path& folder) {
    return R"({"plugins":{"vyr@tolvek":[{"installPath":)" + json_text(folder) + "}]}}";
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. If it resumed at the same place, a replacement
    // that contains from, such as a temporary path with ONE in it, would be replaced again without
    // end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

/// A profile folder and two install folders, with USERPROFILE and HOME under the test's control.
class PluginLookup : public ::testing::Test {
protected:
    PluginLookup() {
        env.set("USERPROFILE", platform::path_to_utf8(profile()));
        env.set("HOME", platform::path_to_utf8(profile()));
    }

    fs::path profile() const { return root.path() / "profile"; }
    fs::path one() const { return root.path() / "p" / "one"; }
    // Must be as long as one(): the watch test needs two indexes of equal size.
    fs::path two() const { return root.path() / "p" / "two"; }

    // The lookup only needs a file to be there, so any text will do. Tests that run the installed
    // program copy a real one instead.
    static void install(const fs::path& folder) { test::spit(program_in(folder), "not really a program"); }

    test::TempDir root;
    test::ScopedEnv env;
};

TEST_F(PluginLookup, FollowsTheFirstRecordOfTheIndex) {
    enum class Found { none, one, two };
    struct Case {
        const char* name;
        std::optional<std::string> index;  // none: no index file at all
        bool one_installed;
        bool two_installed;
        Found expected;
    };
    // ONE and TWO stand without quotes and become valid JSON only when the loop puts in the result
    // of json_text.
    const std::string records = R"([{"installPath":ONE},{"installPath":TWO}])";
    // Apart from the second case, both programs are installed each time, so an answer of none
    // comes from the index and not from a missing program. Broken input must give nothing: no
    // exception, and no fallback to a later record.
    const std::vector<Case> cases = {
        {"first record wins", R"({"plugins":{"vyr@tolvek":)" + records + "}}", true, true, Found::one},
        {"second record never consulted", R"({"plugins":{"vyr@tolvek":)" + records + "}}", false, true, Found::none},
        {"host's full index with other keys",
         R"({"version":2,"plugins":{"other@market":[{"installPath":TWO}],"vyr@tolvek":[{"scope":"user",)"
         R"("installPath":ONE,"version":"1.10.16","gitCommitSha":"abc"}]}})",
         true, true, Found::one},
        {"no index file", std::nullopt, true, true, Found::none},
        {"empty array", R"({"plugins":{"vyr@tolvek":[]}})", true, true, Found::none},
        {"object instead of array", R"({"plugins":{"vyr@tolvek":{"installPath":ONE}}})", true, true, Found::none},
        {"installPath is a number", R"({"plugins":{"vyr@tolvek":[{"installPath":7}]}})", true, true, Found::none},
        {"first record not an object", R"({"plugins":{"vyr@tolvek":["x",{"installPath":TWO}]}})", true, true,
         Found::none},
        {"first record without installPath", R"({"plugins":{"vyr@tolvek":[{"path":ONE}]}})", true, true, Found::none},
        {"only other plugins", R"({"plugins":{"other@market":[{"installPath":ONE}]}})", true, true, Found::none},
        {"plugins not an object", R"({"plugins":[{"installPath":ONE}]})", true, true, Found::none},
        {"top level not an object", R"([{"installPath":ONE}])", true, true, Found::none},
        {"not JSON", R"({"plugins":{"vyr@tolvek":[{"installPath":ONE}])", true, true, Found::none},
        {"not UTF-8", "{\"plugins\":{\"vyr@tolvek\":[{\"installPath\":ONE,\"note\":\"\xFF\"}]}}", true, true,
         Found::none},
        {"install folder without the program", index_naming(root.path() / "p" / "empty"), true, true, Found::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each case starts from nothing. Without this the case with no index file would find the
        // index of the case before it.
        fs::remove_all(root.path() / "p", ec);
        fs::remove_all(profile(), ec);
        fs::create_directories(root.path() / "p" / "empty");
        if (c.one_installed) install(one());
        if (c.two_installed) install(two());
        if (c.index) {
            std::string text = *c.index;
            replace_all(text, "ONE", json_text(one()));
            replace_all(text, "TWO", json_text(two()));
            write_index(profile(), text);
        }
        const auto found = find_installed_kiv();
        switch (c.expected) {
            case Found::none: EXPECT_EQ(found, std::nullopt); break;
            case Found::one: EXPECT_EQ(found, program_in(one())); break;
            case Found::two: EXPECT_EQ(found, program_in(two())); break;
        }
    }
}

TEST_F(PluginLookup, AnInstallPathThatIsEmptyOrRelativeNamesNothing) {
    // The working folder is a project's checkout; a program in it must never be found this way.
    const fs::path work = root.path() / "work";
    // Each path in the list below leads to a real program from here: "", "." and "tools/.." to the
    // one in work, the other two to the one in tools. Finding nothing therefore shows that the
    // path was refused.
    install(work);
    install(work / "tools");
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is put back for later tests. The
    // checks in between are EXPECT, so a failure does not skip that step.
    fs::current_path(work);
    for (const char* install_path : {"", ".", "tools", "./tools", "tools/.."}) {
        SCOPED_TRACE(install_path);
        write_index(profile(), std::string(R"({"plugins":{"vyr@tolvek":[{"installPath":")") + install_path + "\"}]}}");
        EXPECT_EQ(find_installed_kiv(), std::nullopt);
    }
    fs::current_path(before);
}

TEST_F(PluginLookup, ProfileIsUserProfileElseHome) {
    const fs::path with_one = root.path() / "with-one";
    const fs::path with_two = root.path() / "with-two";
    const fs::path bare = root.path() / "bare";
    install(one());
    install(two());
    write_index(with_one, index_naming(one()));
    write_index(with_two, index_naming(two()));
    // Exists but holds no index, so its case shows that HOME is not tried once USERPROFILE is
    // usable.
    fs::create_directories(bare);

    struct Case {
        const char* name;
        std::optional<fs::path> user_profile;
        std::optional<fs::path> home;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"only HOME", std::nullopt, with_two, program_in(two())},
        {"USERPROFILE first", with_one, with_two, program_in(one())},
        {"USERPROFILE without an index is not passed over", bare, with_two, std::nullopt},
        // Empty or relative would read the index from the current folder, a project's checkout.
        {"empty USERPROFILE counts as unset", fs::path(), with_two, program_in(two())},
        {"relative USERPROFILE counts as unset", fs::path("profile"), with_two, program_in(two())},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overrides the fixture's values. Each case sets or unsets both variables, so none of the
        // fixture's reaches the lookup.
        test::ScopedEnv scoped;
        if (c.user_profile) scoped.set("USERPROFILE", platform::path_to_utf8(*c.user_profile));
        else scoped.unset("USERPROFILE");
        if (c.home) scoped.set("HOME", platform::path_to_utf8(*c.home));
        else scoped.unset("HOME");
        EXPECT_EQ(find_installed_kiv(), c.expected);
    }
}

TEST(SameExecutable, WrittenFormsOfPathsThatDoNotExist) {
    struct Case {
        const char* a;
        const char* b;
        bool posix;
        bool windows;
    };
    // The last two columns are the answers expected on POSIX and on Windows. They differ for the
    // drive path: a backslash separates folders on Windows but is an ordinary character in a POSIX
    // file name.
    const std::vector<Case> cases = {
        {"/opt/vyr/kiv", "/opt/vyr/kiv", true, true},
        {"/opt//vyr/./kiv", "/opt/vyr/kiv", true, true},
        {"/opt/vyr/kiv/", "/opt/vyr/kiv", true, true},
        {"/opt/vyr/kiv", "/opt/vyr/kiv2", false, false},
        {"/opt/vyr/kiv", "/opt/other/kiv", false, false},
        // Without the files there is nothing to resolve letter case against.
        {"/opt/vyr/kiv", "/opt/vyr/KIV", false, false},
        {"C:\\vyr\\kiv.exe", "C:/vyr//kiv.exe", false, true},
    };
    const bool windows = on_windows();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(same_executable(platform::path_from_utf8(c.a), platform::path_from_utf8(c.b)),
                  windows ? c.windows : c.posix);
    }
}

TEST(SameExecutable, ResolvesAnotherWrittenFormOfTheSameFile) {
    test::TempDir dir;
    const fs::path real = dir.path() / "inst" / "kiv";
    test::spit(real, "program");
    fs::path other_form;
    if (on_windows()) {
        other_form = ascii_upper_case(real);
    } else {
        other_form = dir.path() / "link" / "kiv";
        fs::create_directory_symlink(dir.path() / "inst", dir.path() / "link");
    }
    // If both forms were spelled alike, the checks below would pass without anything being
    // resolved.
    ASSERT_NE(other_form, real);
    EXPECT_TRUE(same_executable(real, other_form));
    EXPECT_TRUE(same_executable(other_form, real));
}

TEST(SameExecutable, DifferentFilesAreDifferentEvenWithTheSameBytes) {
    test::TempDir dir;
    test::spit(dir.path() / "a" / "kiv", "program");
    test::spit(dir.path() / "b" / "kiv", "program");
    EXPECT_FALSE(same_executable(dir.path() / "a" / "kiv", dir.path() / "b" / "kiv"));
    // A missing file must give false and not an exception.
    EXPECT_FALSE(same_executable(dir.path() / "a" / "kiv", dir.path() / "missing" / "kiv"));
}

TEST_F(PluginLookup, HandoffTargetIsAnInstalledProgramOtherThanThisOne) {
    EXPECT_EQ(handoff_target(), std::nullopt) << "no index";
    install(one());
    write_index(profile(), index_naming(one()));
    // The program running here is the test itself, so the installed one is another program and
    // becomes the target.
    EXPECT_EQ(handoff_target(), program_in(one()));
}

// The loop's watch gives handoff_target's answer on every turn without reading an index that
// stands still; a reading whose file time is too recent to vouch for the content never counts.
TEST_F(PluginLookup, WatchFollowsTheIndexAndTheProgramAsTheyChange) {
    install(one());
    install(two());
    // One watch serves the whole test, because what it remembers from one call is what the later
    // changes put to the test.
    auto watch = new_handoff_watch();
    EXPECT_EQ(handoff_target(watch), std::nullopt) << "no index";
    write_index(profile(), index_naming(one()));
    EXPECT_EQ(handoff_target(watch), program_in(one()));
    // Same length, written in place, the old time put back: the stamp alone cannot tell.
    const fs::path index = profile() / ".claude" / "plugins" / "installed_plugins.json";
    const auto written = fs::last_write_time(index);
    // With equal sizes and the old time put back, only the content differs. The watch has to read
    // the index again to see that it now names two().
    ASSERT_EQ(index_naming(one()).size(), index_naming(two()).size());
    write_index(profile(), index_naming(two()));
    fs::last_write_time(index, written);
    EXPECT_EQ(handoff_target(watch), program_in(two())) << "a recent reading is never trusted";
    // The index stays as it is, so the watch must look for the program itself on each call, and
    // find it again once it is back.
    fs::remove(program_in(two()));
    EXPECT_EQ(handoff_target(watch), std::nullopt) << "the named program is gone";
    install(two());
    EXPECT_EQ(handoff_target(watch), program_in(two()));
    fs::remove(index);
    EXPECT_EQ(handoff_target(watch), std::nullopt) << "the index is gone";
}

// handoff_target compares against the running executable, so these run a copy of the probe
// installed under the program's own name and ask it.
class HandoffTargetInChild : public PluginLookup {
protected:
    HandoffTargetInChild() {
        probe = test::program_beside_tests("spawn_probe");
        // copy_file does not create folders, so this comes first. The copy has the same bytes as
        // the probe, which means that only their paths can tell the two apart.
        fs::create_directories(one());
        fs::copy_file(probe, program_in(one()));
    }

    std::string ask(const fs::path& program) {
        // No environment changes are passed, so the child has to find the index through the
        // variables the fixture set in this process.
        const test::KivResult result = test::run_kiv({"handoff-target"}, {.env = {}, .program = program});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    fs::path probe;
};

TEST_F(HandoffTargetInChild, OtherProgramIsTheTarget) {
    write_index(profile(), index_naming(one()));
    EXPECT_EQ(ask(probe), platform::path_to_utf8(program_in(one())) + "\n");
}

TEST_F(HandoffTargetInChild, InstalledProgramItselfIsNoTarget) {
    write_index(profile(), index_naming(one()));
    // The same index as in the test before, but now the asking program is the one it names; a
    // hand-off would lead back to itself.
    EXPECT_EQ(ask(program_in(one())), "none\n");
}

TEST_F(HandoffTargetInChild, InstalledProgramUnderAnotherWrittenFormIsNoTarget) {
    fs::path named;
    if (on_windows()) {
        named = ascii_upper_case(one());
    } else {
        named = root.path() / "linked-install";
        fs::create_directory_symlink(one(), named);
    }
    write_index(profile(), index_naming(named));
    EXPECT_EQ(ask(program_in(one())), "none\n");
    // The answer keeps the path as the index writes it, through the link or in capitals, and not
    // the resolved one.
    EXPECT_EQ(ask(probe), platform::path_to_utf8(program_in(named)) + "\n");
}

}  // namespace
}  // namespace vyr::common
