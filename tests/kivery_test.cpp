/*
 * Checks how the tool's home folder is found from environment variables, how the folders below it
 * are made and with what rights, and that a failure ends in a FatalStop with a fixed text. The
 * path functions read the environment anew on each call, so a test sets its variables first and
 * asks for a path afterwards. Failures for lack of rights need another user: those tests close a
 * folder to nobody and then start either a disabled test of this program or kiv itself as that
 * user, judging them by status and output.
 */
#include "common/kivery.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/as_nobody.h"
#include "support/kiv_child.h"
#include "support/agent_home.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

using platform::path_from_utf8;
using platform::path_to_utf8;
using test::ScopedEnv;
using test::TempDir;

// Runs home_root and returns either its path or the fatal stop's text.
std::string home_or_fatal() {
    // The prefix lets a table hold a path or a failure in the same string field. Only FatalStop is
    // caught, so an exception of another type escapes and fails the test.
    try {
        return path_to_utf8(home_root());
    } catch (const FatalStop& stop) {
        return std::string("fatal: ") + stop.what();
    }
}

TEST(HomeRoot, ResolvesInOrderVyrHomeLocalAppDataUserProfile) {
    TempDir dir;
    const std::string base = path_to_utf8(dir.path());
    // Neither "own" nor "home" exists yet, so the missing parent has to be made as well.
    const Path vyr_home = dir.path() / "own" / "home";
    const Path local = dir.path() / "local";
    const Path profile = dir.path() / "profile";

    struct Case {
        const char* what;
        // An empty optional removes the variable, while "" sets it to nothing. The code must treat
        // both as not given for VYR_HOME and LOCALAPPDATA.
        std::optional<std::string> vyr_home, localappdata, userprofile;
        std::string expected;
    };
    const Case cases[] = {
        {"VYR_HOME wins and is created", path_to_utf8(vyr_home), path_to_utf8(local), path_to_utf8(profile),
         path_to_utf8(vyr_home)},
        {"empty VYR_HOME falls through", "", path_to_utf8(local), path_to_utf8(profile), path_to_utf8(local / "vyr")},
        {"empty LOCALAPPDATA falls through", std::nullopt, "", path_to_utf8(profile),
         path_to_utf8(profile / "AppData" / "Local" / "vyr")},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt,
         "fatal: LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Past VYR_HOME this is the Windows order; Linux has its own (kiv_ids_test).
        if (!test::on_windows() && !(c.vyr_home && !c.vyr_home->empty())) continue;
        ScopedEnv env;
        // Each variable is either set or removed for every case, so neither the caller's
        // environment nor the previous case can supply a value.
        for (const auto& [name, value] : {std::pair{"VYR_HOME", c.vyr_home}, std::pair{"LOCALAPPDATA", c.localappdata},
                                          std::pair{"USERPROFILE", c.userprofile}}) {
            if (value) env.set(name, *value);
            else env.unset(name);
        }
        EXPECT_EQ(home_or_fatal(), c.expected);
        // Asking for the home also creates it, down to the last folder.
        if (!c.expected.starts_with("fatal")) EXPECT_TRUE(std::filesystem::is_directory(path_from_utf8(c.expected)));
    }
}

TEST(HomeRoot, EmptyUserProfileGivesRelativeRoot) {
    if (!test::on_windows()) GTEST_SKIP() << "USERPROFILE names the home only on Windows";
    TempDir dir;
    ScopedEnv env;
    env.unset("VYR_HOME");
    env.unset("LOCALAPPDATA");
    // Unlike an empty LOCALAPPDATA, an empty USERPROFILE is used as it is, so the path built on it
    // is relative.
    env.set("USERPROFILE", "");
    // A relative root lands in the current folder, so the test moves into a temporary one. It
    // moves back before the checks, because the folder could not be removed on Windows while it is
    // the current one.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const Path root = home_root();
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(root, Path("AppData") / "Local" / "vyr");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "AppData" / "Local" / "vyr"));
}

TEST(HomeRoot, InvalidUnicodeCountsAsUnset) {
    TempDir dir;
    ScopedEnv env;
    // The bytes ff and fe do not occur in UTF-8, so the value cannot be read as text.
    env.set("VYR_HOME", "\xff\xfe-not-text");
    if (platform::env_text("VYR_HOME")) GTEST_SKIP() << "this platform stores the value as valid text";
    // One of these serves Windows and the other Linux. Both name the same folder, so a single
    // expectation holds on either platform.
    env.set("LOCALAPPDATA", path_to_utf8(dir.path()));
    env.set("XDG_DATA_HOME", path_to_utf8(dir.path()));
    EXPECT_EQ(home_root(), dir.path() / "vyr");
}

TEST(HomeRoot, FolderThatCannotBeCreatedIsAFatalStop) {
    TempDir dir;
    test::spit(dir.path() / "plain", "x");
    struct Case {
        const char* variable;
        Path value;
        const char* text;
    };
    // In the first case the plain file is the parent of the wanted home. In the second the
    // variable names the file itself, and it is the vyr folder below it that cannot be made. The
    // text tells the two apart.
    const Case cases[] = {
        {"VYR_HOME", dir.path() / "plain" / "home", "Failed to create VYR_HOME directory: "},
        {test::on_windows() ? "LOCALAPPDATA" : "XDG_DATA_HOME", dir.path() / "plain", "Failed to create vyr home directory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        ScopedEnv env;
        // This must come before the next line, which sets VYR_HOME again in the first case. In the
        // second case a VYR_HOME left in place would win over the variable under test.
        env.unset("VYR_HOME");
        env.set(c.variable, path_to_utf8(c.value));
        EXPECT_TRUE(home_or_fatal().starts_with(std::string("fatal: ") + c.text)) << home_or_fatal();
    }
}

TEST(HomeFolders, KiveryAndPulsesAreCreatedPerchIsNot) {
    test::SandboxHome home;
    const Path root = home.root() / "vyr";
    EXPECT_EQ(kivery_dir(), root / "kivery");
    EXPECT_EQ(pulses_dir(), root / "pulses");
    // Asking for these three paths creates nothing for the agent, which the last check of the test
    // confirms.
    EXPECT_EQ(perch_dir("a"), root / "kivery" / "a");
    EXPECT_EQ(info_json_path("a"), root / "kivery" / "a" / "info.json");
    EXPECT_EQ(ready_path("a"), root / "kivery" / "a" / "ready");
    EXPECT_TRUE(std::filesystem::is_directory(root / "kivery"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "pulses"));
    EXPECT_FALSE(std::filesystem::exists(root / "kivery" / "a"));
}

TEST(HomeFolders, PlainFileNamedKiveryIsReturnedAsItIs) {
    test::SandboxHome home;
    // A plain file in the place of the folder raises no error here, so the caller meets it only on
    // using a path below it.
    test::spit(home.root() / "vyr" / "kivery", "not a folder");
    EXPECT_EQ(kivery_dir(), home.root() / "vyr" / "kivery");
}

TEST(HomeFolders, UnwritableKiveryIsAFatalStop) {
    test::SandboxHome home;
    test::spit(home.root() / "vyr" / "pulses-blocker", "x");
    // A home that is itself a plain file: neither subfolder can be made under it.
    ScopedEnv env;
    env.set("VYR_HOME", path_to_utf8(home.root() / "vyr" / "pulses-blocker"));
    // The home exists, though as a file, so the stop comes one level down and each text names its
    // own subfolder instead of VYR_HOME.
    for (auto [fn, text] : {std::pair{&kivery_dir, "Failed to create kivery directory: "},
                            std::pair{&pulses_dir, "Failed to create pulse directory: "}}) {
        try {
            fn();
            ADD_FAILURE() << "no fatal stop for " << text;
        } catch (const FatalStop& stop) {
            EXPECT_TRUE(std::string(stop.what()).starts_with(text)) << stop.what();
        }
    }
}

TEST(HomeFolders, FoldersTheToolMakesAreOwnerOnlyAndFoldersItFindsStayAsTheyAre) {
    if (test::on_windows()) GTEST_SKIP() << "Windows folders carry access lists, not mode bits";
    namespace fs = std::filesystem;
    TempDir dir;
    ScopedEnv env;
    const Path made = dir.path() / "new" / "home";
    env.set("VYR_HOME", path_to_utf8(made));
    const Path perch = perch_dir("a");
    // create_folders returns an error value that is false on success.
    ASSERT_FALSE(create_folders(perch / "inbox"));
    // The parent "new" is on the list too: each level made on the way must be closed to others,
    // not just the last one.
    for (const Path& folder : {dir.path() / "new", made, made / "kivery", perch, perch / "inbox"}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    }
    (void)pulses_dir();
    EXPECT_EQ(fs::status(made / "pulses").permissions(), fs::perms::owner_all);

    const Path found = dir.path() / "found";
    fs::create_directories(found);
    // This is mode 0755, set outright because the umask would otherwise decide what the folder
    // starts with. It has to differ from 0700, or a wrongly tightened folder would go unnoticed.
    fs::permissions(found, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const auto before = fs::status(found).permissions();
    env.set("VYR_HOME", path_to_utf8(found));
    (void)kivery_dir();
    EXPECT_EQ(fs::status(found).permissions(), before);
    // The rule holds for each folder by itself: a new one inside an open home is still closed.
    EXPECT_EQ(fs::status(found / "kivery").permissions(), fs::perms::owner_all);
}

// Runs as nobody, under a home it cannot reach: every folder operation is a fatal stop with its
// text, never an escaped file-system exception.
TEST(BrokenHomeWorker, DISABLED_FolderOperations) {
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be looped over.
    for (auto operation : {+[] { (void)home_root(); }, +[] { (void)kivery_dir(); }, +[] { (void)pulses_dir(); },
                           +[] { (void)perch_dir("a"); }}) {
        try {
            operation();
            ADD_FAILURE() << "no fatal stop";
        } catch (const FatalStop& stop) {
            // The parent test counts these lines, so there is one for each operation.
            std::printf("stop: %s\n", stop.what());
        }
    }
}

// A folder of root's, mode 0700, with the home below it: nobody cannot even look inside.
struct UnreachableHome {
    // Must stay declared before home, whose initial value is built from it.
    TempDir dir;
    Path home;
    UnreachableHome() : home(dir.path() / "locked" / "home") {
        namespace fs = std::filesystem;
        fs::create_directories(home);
        // Mode 0711 lets nobody pass through this folder, which also serves as the working folder
        // of kiv below, so that "locked" is the place where access ends.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    }
};

TEST(HomeRoot, HomeUnderAnUnsearchableFolderIsAFatalStop) {
    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    UnreachableHome broken;
    auto worker = test::start_worker_as_nobody("BrokenHomeWorker", "FolderOperations",
                                               {{"VYR_HOME", path_to_utf8(broken.home)}});
    ASSERT_EQ(worker->wait_exit(60000), 0) << worker->out() << worker->err();
    // The expected count is 4, one for each operation, all with the same text: the subfolders and
    // the perch are reached by way of the home, so the failure is met there first.
    const std::string cause = "stop: Failed to create VYR_HOME directory: cannot create " + path_to_utf8(broken.home) +
                              ": this user may not create folders in " + path_to_utf8(broken.home.parent_path());
    EXPECT_EQ(test::count_of(worker->out(), cause), 4u)
        << worker->out();
}

TEST(HomeRoot, KivCommandsUnderAnUnreachableHomeSayWhyInOneLine) {
    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    UnreachableHome broken;
    test::KivOptions options;
    // VYR_TRACE is removed so that a value from the caller's environment cannot add to standard
    // error, which must hold exactly one line.
    options.env = {{"VYR_HOME", path_to_utf8(broken.home)}, {"VYR_TRACE", std::nullopt}};
    options.cwd = broken.dir.path();
    const std::vector<std::string> commands[] = {
        {"pulse", "add", "a", "--in", "5", "x", "--new-agent"}, {"pulse", "list", "a"}, {"peek", "a"},
        {"send", "a", "hello", "--new-agent"},                  {"stop", "a"},          {"poll", "a", "msg", "--once"},
    };
    // The commands fall into two groups. Those that would write try to create the home and name
    // the folder where that failed; those that only read report that it could not be read.
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = test::run_kiv_as_nobody(args, options);
        // Ended by its own choice, not by an abort (134): the poll loop's fatal stop is 101, every
        // other subcommand fails with 1.
        EXPECT_EQ(r.status, args[0] == "poll" ? 101 : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::count_of(r.err, "\n"), 1u) << r.err;
        // Listing, peeking and stopping create nothing, so they fail reading the home rather than
        // creating it.
        const bool only_reads = args[1] == "list" || args[0] == "peek" || args[0] == "stop";
        const std::string cause = only_reads ? "Failed to read VYR_HOME directory: Permission denied"
                                             : "Failed to create VYR_HOME directory: cannot create " +
                                                   path_to_utf8(broken.home) + ": this user may not create folders in " +
                                                   path_to_utf8(broken.home.parent_path());
        EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
    }
}

TEST(HomeFolders, ChangingVyrHomeMovesLaterPaths) {
    TempDir a, b;
    ScopedEnv env;
    env.set("VYR_HOME", path_to_utf8(a.path()));
    EXPECT_EQ(kivery_dir(), a.path() / "kivery");
    // The second value must take effect at once, so the path may not be remembered from the first
    // call.
    env.set("VYR_HOME", path_to_utf8(b.path()));
    EXPECT_EQ(kivery_dir(), b.path() / "kivery");
}

TEST(SlashPath, TurnsSeparatorsAndDropsVerbatimPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(\\?\C:\w\p)", "C:/w/p"},
        {R"(C:\w\p)", "C:/w/p"},
        {R"(\\server\s\p)", "//server/s/p"},
        {R"(\\?\UNC\server\s)", "UNC/server/s"},
        {"/home/u/p", "/home/u/p"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(slash_path(path_from_utf8(in)), out) << in;
}

}  // namespace
}  // namespace vyr::common
