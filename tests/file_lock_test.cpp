// The writers' lock: held against other processes and other handles, released by the OS when its
// holder dies, waited on only while another holds it.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/sandbox.h"
#include "support/worker_process.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs as a child: takes the lock named by VYR_TEST_LOCK, says so, and keeps it until the file
// named by VYR_TEST_GO appears (or until it is killed).
TEST(FileLockWorker, DISABLED_Hold) {
    const auto lock = lock_file(path_from_utf8(*test::worker_setting("VYR_TEST_LOCK")), 10s);
    ASSERT_TRUE(lock) << lock.error().message;
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    ASSERT_TRUE(test::wait_for_start_signal(*test::worker_setting("VYR_TEST_GO")));
}

std::string utf8(const Path& path) { return path_to_utf8(path); }

TEST(FileLock, AnotherHolderIsWaitedOnUntilTheBound) {
    test::TempDir dir;
    const Path lock = dir.path() / "x.lock";
    auto holder = test::start_worker("FileLockWorker", "Hold",
                                     {{"VYR_TEST_LOCK", utf8(lock)}, {"VYR_TEST_GO", utf8(dir.path() / "go")}});
    ASSERT_TRUE(holder->wait_for_out("holding", 60000)) << holder->err();

    const auto start = Clock::now();
    const auto refused = lock_file(lock, 300ms);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kLockWaitExpired);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 10s);

    // Released by its holder: the next taker gets it, and holds it against this process's other handles.
    ASSERT_TRUE(write_file(dir.path() / "go", ""));
    EXPECT_EQ(holder->wait_exit(60000), 0) << holder->out() << holder->err();
    auto taken = lock_file(lock, 10s);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_FALSE(lock_file(lock, 50ms));
}

TEST(FileLock, HolderKilledReleasesTheLock) {
    test::TempDir dir;
    const Path lock = dir.path() / "x.lock";
    auto holder = test::start_worker("FileLockWorker", "Hold",
                                     {{"VYR_TEST_LOCK", utf8(lock)}, {"VYR_TEST_GO", utf8(dir.path() / "never")}});
    ASSERT_TRUE(holder->wait_for_out("holding", 60000)) << holder->err();
    std::optional<std::expected<FileLock, Error>> taken;
    Clock::time_point got;
    std::thread taker([&] {
        taken.emplace(lock_file(lock, 60s));
        got = Clock::now();
    });
    std::this_thread::sleep_for(200ms);  // the taker is waiting by now, or soon
    const auto killed = Clock::now();
    holder->kill();
    ASSERT_TRUE(holder->wait_exit(60000));
    const auto reaped = Clock::now();
    taker.join();
    ASSERT_TRUE(*taken) << (*taken).error().message;
    // Taken soon after the OS let go of the dead holder's lock (a waiter polls every few ms); the
    // bound leaves a saturated machine room and stays far below the 60 s the taker would wait.
    EXPECT_GE(got, killed);
    EXPECT_LT(got - reaped, 15s);
}

TEST(FileLock, OtherFailuresAreReportedAtOnce) {
    test::TempDir dir;
    test::spit(dir.path() / "plain", "x");
    const Path cases[] = {dir.path() / "missing" / "x.lock", dir.path() / "plain" / "x.lock"};
    for (const auto& path : cases) {
        SCOPED_TRACE(utf8(path));
        const auto start = Clock::now();
        const auto refused = lock_file(path, 5s);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().code, kLockWaitExpired);
        EXPECT_NE(refused.error().message.find("x.lock"), std::string::npos) << refused.error().message;
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(FileLock, TheLockFileStaysAndAnOldLeftoverIsNoObstacle) {
    test::TempDir dir;
    const Path lock = dir.path() / "x.lock";
    test::spit(lock, "");  // left behind by an older writer that made it by exclusive create
    {
        auto taken = lock_file(lock, 1s);
        ASSERT_TRUE(taken) << taken.error().message;
    }
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(lock_file(lock, 1s));
}

}  // namespace
}  // namespace vyr::platform
