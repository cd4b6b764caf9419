// The console interrupt hook: an interrupt only sets the flag, and the process lives on.
#include "platform/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/kiv_child.h"

namespace vyr::platform {
namespace {

constexpr const char* kChildMode = "VYR_TEST_INTERRUPT_CHILD";

bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return flag.load();
}

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// When this binary is started as the child of the test below, it arms the hook, reports, and
// waits for the interrupt before gtest ever runs.
[[maybe_unused]] const bool child_mode_ran = [] {
    if (!env_is_set(kChildMode)) return false;
    prepare_std_streams();
    static std::atomic<bool> interrupted{false};
    say(install_interrupt_flag(interrupted) ? "armed\n" : "not installed\n");
    const bool seen = wait_for(interrupted, std::chrono::seconds(60));
    say(seen ? "interrupted\n" : "timed out\n");
    std::_Exit(seen ? 0 : 3);
}();

constexpr const char* kCloseChildMode = "VYR_TEST_CLOSE_CHILD";

// The close event's child: the handler must still be holding the system back when the loop's
// stand-in has finished its clean-up and ends the process.
[[maybe_unused]] const bool close_mode_ran = [] {
    if (!env_is_set(kCloseChildMode)) return false;
    prepare_std_streams();
    static std::atomic<bool> interrupted{false};
    if (!install_interrupt_flag(interrupted)) {
        say("not installed\n");
        std::_Exit(3);
    }
    std::thread([] {
        if (!raise_interrupt(InterruptKind::Close)) {
            say("no close event\n");
            std::_Exit(0);
        }
        say("handler returned\n");
    }).detach();
    if (!wait_for(interrupted, std::chrono::seconds(60))) std::_Exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the exit's clean-up
    say("cleaned up\n");
    std::_Exit(0);
}();

std::string read_line(Child& child) {
    std::string line;
    char c = 0;
    while (child.read_stream(1, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

TEST(InterruptHook, FirstInstallWinsAndTheHandlerOnlySetsItsFlag) {
    static std::atomic<bool> first{false};
    static std::atomic<bool> second{false};
    ASSERT_TRUE(install_interrupt_flag(first));
    EXPECT_FALSE(install_interrupt_flag(second));
    EXPECT_FALSE(install_interrupt_flag(first));

    for (const auto kind : {InterruptKind::Interrupt, InterruptKind::Terminate, InterruptKind::Interrupt}) {
        first = false;
        if (!raise_interrupt(kind)) {
            if (kind == InterruptKind::Interrupt) GTEST_SKIP() << "this process has no console to raise an interrupt in";
            // Wine generates only Ctrl+C events; Ctrl+Break is refused there.
            std::printf("note: the platform refused to raise interrupt kind %d; not checked here\n",
                        static_cast<int>(kind));
            continue;
        }
        // On Windows the handler runs on a thread of the system's; on POSIX before raise returns.
        EXPECT_TRUE(wait_for(first, std::chrono::seconds(20))) << "interrupt kind " << static_cast<int>(kind);
    }
    EXPECT_FALSE(second.load()) << "a later install must change nothing";
}

TEST(InterruptHook, AnInterruptedProcessLivesOnAndSeesTheFlag) {
    const auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    auto started = Child::start(ChildSpec{*self, {}, test::child_environment({{kChildMode, "1"}}), std::nullopt});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    Child child = std::move(*started);
    ASSERT_EQ(read_line(child), "armed\n");

    if (!child.interrupt()) {
        child.kill();
        GTEST_SKIP() << "the platform refused to send a console interrupt to the child (Wine generates no "
                         "Ctrl+Break events, and none at all without a console)";
    }
    const auto status = child.wait_for_exit(90000);
    EXPECT_EQ(read_line(child), "interrupted\n");
    ASSERT_TRUE(status.has_value()) << "the interrupted child never ended";
    EXPECT_EQ(*status, 0) << "the interrupt must not end the process by itself";
}

TEST(InterruptHook, TheCloseEventWaitsForTheExitsCleanUp) {
    const auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    auto started = Child::start(ChildSpec{*self, {}, test::child_environment({{kCloseChildMode, "1"}}), std::nullopt});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    Child child = std::move(*started);
    const std::string first = read_line(child);
    if (first == "no close event\n") GTEST_SKIP() << "POSIX has no console close event";
    EXPECT_EQ(first, "cleaned up\n") << "the handler returned before the clean-up ran";
    EXPECT_EQ(read_line(child), "");
    EXPECT_EQ(child.wait_for_exit(30000), 0);
}

}  // namespace
}  // namespace vyr::platform
