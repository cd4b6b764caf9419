// Running a helper program and keeping its standard output, with the real kiv as the helper.
#include "platform/capture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::platform {
namespace {

// PATH holding only the folder of kiv, so that "kiv" is found there and nowhere else.
struct KivOnPath {
    test::ScopedEnv env;
    KivOnPath() { env.set("PATH", path_to_utf8(test::kiv_path().parent_path())); }
};

TEST(RunAndCapture, FindsTheProgramThroughPathAndKeepsItsOutput) {
    KivOnPath path;
    const auto run = run_and_capture("kiv", {"--version"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, 0);
    EXPECT_TRUE(run->out.starts_with("vyr v1.10.15 (commit ")) << run->out;

    const auto by_path = run_and_capture(path_to_utf8(test::kiv_path()), {"--version"});
    ASSERT_TRUE(by_path.has_value());
    EXPECT_EQ(by_path->out, run->out);
}

TEST(RunAndCapture, PassesEachArgumentUnchangedWithoutAShell) {
    test::SandboxHome home;
    KivOnPath path;
    const std::string message = "a \"quoted\" arg\\\\ with spaces & | ; $HOME %PATH% `x` *";
    const auto added = run_and_capture("kiv", {"pulse", "add", "alpha", "--at", "4102444800", message, "--new-agent"});
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->status, 0);
    const auto listed = run_and_capture("kiv", {"pulse", "list", "alpha"});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->status, 0);
    EXPECT_TRUE(listed->out.ends_with("  " + message + "\n")) << listed->out;
}

TEST(RunAndCapture, ReportsTheStatusAndDiscardsStandardError) {
    KivOnPath path;
    const auto run = run_and_capture("kiv", {"pulse"});  // a usage error, explained on standard error
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, 2);
    EXPECT_EQ(run->out, "");
}

TEST(RunAndCapture, GivesTheChildAnEmptyStandardInput) {
    test::SandboxHome home;
    KivOnPath path;
    // "-" reads the body from standard input: it must see the end at once rather than wait.
    const auto run = run_and_capture("kiv", {"send", "bob", "-", "--new-agent"});
    ASSERT_TRUE(run.has_value());
}

TEST(RunAndCapture, AProgramThatCannotBeStartedGivesNone) {
    KivOnPath path;
    EXPECT_FALSE(run_and_capture("vyr-no-such-program", {}).has_value());
    EXPECT_FALSE(run_and_capture(path_to_utf8(test::kiv_path().parent_path() / "vyr-no-such-program"), {}).has_value());
}

}  // namespace
}  // namespace vyr::platform
