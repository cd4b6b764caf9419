// Naming the project an agent works in, and merging the names into its info.json.
#include "common/project_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "platform/capture.h"
#include "platform/files.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Runs the test with another current folder and puts the old one back.
class ScopedCwd {
public:
    // The old folder is saved in the initializer list, before the body changes it. The current
    // folder belongs to the whole process, so later tests would inherit it if it were not
    // restored. Declare this object after the TempDir it enters: locals are destroyed in reverse
    // order, so the process leaves the folder before the TempDir goes.
    explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCwd() { fs::current_path(old_); }
    // A copy would restore the folder a second time, at whatever moment it happened to be
    // destroyed.
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path old_;
};

// Both conditions matter: git may fail to start at all, or start and report a failure.
bool git_works() {
    const auto run = platform::run_and_capture("git", {"--version"});
    return run && run->status == 0;
}

// The ASSERT macros need a void function and return from this one only. After a failed command the
// test is marked as failed, but the caller carries on with its next line.
void git(const std::vector<std::string>& args) {
    const auto run = platform::run_and_capture("git", args);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->status, 0) << "git " << testing::PrintToString(args);
}

// <tmp>/app is a real repository with the given origin (none for no remote); <tmp>/app/sub exists.
void make_repository(const fs::path& app, const std::optional<std::string>& origin) {
    // Creating sub also creates app, and git init accepts a folder that exists already.
    fs::create_directories(app / "sub");
    git({"init", "-q", platform::path_to_utf8(app)});
    if (origin) git({"-C", platform::path_to_utf8(app), "remote", "add", "origin", *origin});
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define SKIP_WITHOUT_GIT()                                                                                   \
    if (!git_works()) GTEST_SKIP() << "the git program cannot be started from this test binary (under Wine " \
                                      "only a Windows git would do); remote names are not checked here"

TEST(RepoNameFromRemote, TakesTheLastPathPartWithoutGit) {
    // The name starts after the last slash, or after the colon when there is no slash, as in
    // server:app.git. One .git ending is dropped, so app.git.git gives app.git. When nothing
    // remains, as for a trailing slash or a bare .git, there is no name.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"proto://server/team/app.git", "app"},
        {"server:team/tool.git", "tool"},
        {"server:app.git", "app"},
        {"git@host:team/app", "app"},
        {"app.git.git", "app.git"},
        {"app", "app"},
        {"/srv/repos/app.git", "app"},
        {"proto://server/team/", std::nullopt},
        {"server:", std::nullopt},
        {".git", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [remote, expected] : cases) EXPECT_EQ(repo_name_from_remote(remote), expected) << remote;
}

// The search climbs from the given folder and stops at the first .git entry, so app/linked/inner
// gives linked although app has one too. The plain case finds nothing only as long as no folder
// above the temporary one holds a .git entry.
TEST(GitRootName, FindsTheNearestFolderWithAGitEntry) {
    test::TempDir tmp;
    const fs::path app = tmp.path() / "app";
    fs::create_directories(app / ".git");
    fs::create_directories(app / "sub" / "deeper");
    fs::create_directories(app / "linked" / "inner");
    // A linked worktree has a .git file rather than a folder.
    test::spit(app / "linked" / ".git", "gitdir: ../.git/worktrees/linked\n");
    fs::create_directories(tmp.path() / "plain" / "inner");

    EXPECT_EQ(git_root_name(app), "app");
    EXPECT_EQ(git_root_name(app / "sub" / "deeper"), "app");
    EXPECT_EQ(git_root_name(app / "linked" / "inner"), "linked");
    EXPECT_EQ(git_root_name(tmp.path() / "plain" / "inner"), std::nullopt);
}

TEST(ProjectNames, InsideATreeWithoutARemoteIsTheRootNameOnly) {
    test::TempDir tmp;
    const fs::path app = tmp.path() / "app";
    fs::create_directories(app / ".git");  // not a repository git accepts: the remote lookup fails
    fs::create_directories(app / "sub");
    ScopedCwd cwd(app / "sub");
    EXPECT_EQ(project_names(), (Names{"app"}));
}

// With no .git entry on the way up, the current folder's own name is used instead.
TEST(ProjectNames, OutsideATreeIsTheCurrentFolderName) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "notes");
    ScopedCwd cwd(tmp.path() / "notes");
    EXPECT_EQ(project_names(), (Names{"notes"}));
}

TEST(ProjectNames, AddsTheRemoteNameOnlyWhenItDiffers) {
    SKIP_WITHOUT_GIT();
    // The root folder's name comes first and the remote's second. The comparison is
    // case-sensitive, so App is added beside app, while a remote that yields no name adds nothing.
    const std::vector<std::pair<std::optional<std::string>, Names>> cases = {
        {"proto://server/team/app.git", {"app"}},
        {"server:team/tool.git", {"app", "tool"}},
        {"proto://server/team/App.git", {"app", "App"}},
        {"proto://server/team/", {"app"}},
        {std::nullopt, {"app"}},
    };
    for (const auto& [origin, expected] : cases) {
        // Each case needs a new repository, because git refuses to add a second remote called
        // origin.
        test::TempDir tmp;
        make_repository(tmp.path() / "app", origin);
        ScopedCwd cwd(tmp.path() / "app" / "sub");
        EXPECT_EQ(project_names(), expected) << origin.value_or("(no remote)");
    }
}

// Starting from app/sub works because git itself looks upwards for the repository. A folder
// outside any repository and a folder that does not exist both give no name.
TEST(OriginRepoName, AsksGitForTheOriginOfTheGivenFolder) {
    SKIP_WITHOUT_GIT();
    test::TempDir tmp;
    make_repository(tmp.path() / "app", "server:team/tool.git");
    fs::create_directories(tmp.path() / "plain");
    EXPECT_EQ(origin_repo_name(tmp.path() / "app" / "sub"), "tool");
    EXPECT_EQ(origin_repo_name(tmp.path() / "plain"), std::nullopt);
    EXPECT_EQ(origin_repo_name(tmp.path() / "missing"), std::nullopt);
}

TEST(AddProjectHistory, MergesNewNamesAndRewritesOnlyWhenSomethingIsNew) {
    struct Case {
        const char* what;
        std::string before;
        Names names;
        std::string after;  // equal to before when the file must stay untouched
    };
    const std::vector<Case> cases = {
        {"existing strings and numbers are kept", R"({"kiv_id":"a","project_history":["app",7],"x":1})",
         {"app", "tool"}, R"({"kiv_id":"a","project_history":["app",7,"tool"],"x":1})"},
        {"a missing key goes last", R"({"kiv_id": "a", "pid": 5})", {"app"},
         R"({"kiv_id":"a","pid":5,"project_history":["app"]})"},
        {"a key that is no list is replaced in its place", R"({"project_history":"app","z":null})", {"app"},
         R"({"project_history":["app"],"z":null})"},
        {"a name given twice is added once", R"({"k":true})", {"app", "tool", "app"},
         R"({"k":true,"project_history":["app","tool"]})"},
        {"text is written as UTF-8 with JSON escapes", R"({"k":"\u00e9"})", {"caf\u00e9", "a\"b\\c"},
         "{\"k\":\"\u00e9\",\"project_history\":[\"caf\u00e9\",\"a\\\"b\\\\c\"]}"},
        {"nothing new: not rewritten", R"({ "project_history" : [ "app", "tool" ] })", {"tool", "app"},
         R"({ "project_history" : [ "app", "tool" ] })"},
        {"no names: not rewritten", R"({ "k" : 1 })", {}, R"({ "k" : 1 })"},
        {"not JSON", R"({"project_history":)", {"app"}, R"({"project_history":)"},
        {"not an object", R"(["app"])", {"tool"}, R"(["app"])"},
        {"a name that cannot be JSON text", R"({ "k" : 1 })", {"ok", "\xff"}, R"({ "k" : 1 })"},
    };
    for (const auto& c : cases) {
        test::SandboxHome home;
        const fs::path info = info_json_path("alpha");
        test::spit(info, c.before);
        add_project_history("alpha", c.names);
        // The comparison is byte for byte, so it also checks key order, number format and spacing.
        EXPECT_EQ(test::slurp(info), c.after) << c.what;
    }
}

// Merging must not create info.json for an agent that has none.
TEST(AddProjectHistory, AMissingRecordStaysMissing) {
    test::SandboxHome home;
    add_project_history("alpha", {"app"});
    EXPECT_FALSE(fs::exists(info_json_path("alpha")));
}

}  // namespace
}  // namespace vyr::common
