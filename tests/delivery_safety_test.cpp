// A queued message is marked delivered only after its event is out: a kill between the two shows
// that one message again after a restart, and a spool that cannot take the marks loses nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/kivery.h"
#include "common/spool.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

constexpr int kStartMs = 30000;

std::string events_of(const std::vector<std::pair<std::string, std::string>>& messages) {
    std::string out;
    for (const auto& [from, body] : messages) out += msg_event(from, body);
    return out;
}

std::int64_t undelivered_rows(const std::string& id) {
    return sql_int(common::spool_file(id, common::kivery_dir()), "SELECT COUNT(*) FROM messages WHERE delivered = 0");
}

KivOptions with_kill_at(const AgentHome& home, const std::string& point) {
    KivOptions options = home.options({{"KIV_TEST_KILL_AT", point}});
    options.program = program_beside_tests("kiv_test_points");
    return options;
}

TEST(DeliverySafety, AKillBetweenAnEventAndItsMarkShowsThatMessageAgainAndLosesNone) {
    AgentHome home;
    const std::vector<std::pair<std::string, std::string>> queued = {{"alice", "one"}, {"bob", "two"}, {"alice", "three"}};
    for (const auto& [from, body] : queued) ASSERT_TRUE(common::spool_message("k", from, body, common::kivery_dir()));

    // Killed right after the second event went out, before that row was marked.
    const auto killed = run_kiv(poll_args("k", 100), with_kill_at(home, "spool-row-shown:2"), kStartMs);
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out, events_of({queued[0], queued[1]}));
    EXPECT_EQ(undelivered_rows("k"), 2);

    const auto restarted = run_kiv(poll_args("k", 100, {"--once"}), home.options(), kStartMs);
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(restarted.out, events_of({queued[1], queued[2]}));
    EXPECT_EQ(restarted.err, ready_line("k") + status_text("\u2713", "DRAIN:2 queued messages (senders: alice, bob)"));
    EXPECT_EQ(undelivered_rows("k"), 0);
}

TEST(DeliverySafety, AKillDuringAnIdleDeliveryLosesNothingQueuedWhileTheLoopRan) {
    AgentHome home;
    KivChild agent(poll_args("idle", 100), with_kill_at(home, "spool-row-shown:1"));
    ASSERT_TRUE(wait_until_listening("idle", kStartMs)) << agent.err();
    ASSERT_TRUE(common::spool_message("idle", "carol", "first", common::kivery_dir()));
    ASSERT_TRUE(agent.wait_exit(kStartMs).has_value()) << agent.err();
    EXPECT_EQ(agent.out(), msg_event("carol", "first"));
    EXPECT_EQ(undelivered_rows("idle"), 1);

    const auto restarted = run_kiv(poll_args("idle", 100, {"--once"}), home.options(), kStartMs);
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_EQ(restarted.out, msg_event("carol", "first"));
    EXPECT_EQ(undelivered_rows("idle"), 0);
}

TEST(DeliverySafety, ASpoolThatCannotBeOpenedIsNamedOnceAtStartUp) {
    AgentHome home;
    std::filesystem::create_directories(common::kivery_dir() / "broken" / "spool.db");
    KivChild agent(poll_args("broken", 100), home.options({{"VYR_TRACE", "1"}}));
    ASSERT_TRUE(wait_until_turning(agent, kStartMs)) << agent.err();
    ASSERT_TRUE(wait_for_more_turns(agent, 3, kStartMs)) << agent.err();
    EXPECT_EQ(count_of(agent.err(), "SPOOL:broken cannot read its spool: "), 1u) << agent.err();
    EXPECT_EQ(agent.out(), "");
    agent.kill();
}

// A small file system of the test's own, filled to the last byte. Needs root on Linux.
class FullDisk {
public:
    FullDisk() {
        if (on_windows()) {
            skip_reason_ = "a Windows program cannot mount a file system of its own";
            return;
        }
        const std::string command = "mount -t tmpfs -o size=4m tmpfs '" + dir_.path().string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            skip_reason_ = "mounting a small tmpfs needs root (or the right to mount)";
            return;
        }
        mounted_ = true;
    }
    ~FullDisk() {
        if (mounted_) (void)std::system(("umount -l '" + dir_.path().string() + "'").c_str());
    }
    const std::string& skip_reason() const { return skip_reason_; }
    fs::path path() const { return dir_.path(); }

    /// Writes a filler file until the file system refuses another byte.
    void fill() {
        std::FILE* filler = std::fopen((dir_.path() / "filler").string().c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        while (std::fwrite("x", 1, 1, filler) == 1) {
        }
        std::fclose(filler);
    }
    void make_room() { fs::remove(dir_.path() / "filler"); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string skip_reason_;
};

TEST(DeliverySafety, ASpoolTooFullForTheMarksShowsEveryMessageOnceAndSaysSo) {
    FullDisk disk;
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    AgentHome home;
    const fs::path full_home = disk.path() / "home";
    ScopedEnv env;
    env.set("VYR_HOME", full_home.string());
    const KivOptions options = home.options({{"VYR_HOME", full_home.string()}});

    // The perch, its records and the spool exist before the disk fills; only the marks need room.
    ASSERT_TRUE(common::spool_message("full", "s", "warm up", common::kivery_dir()));
    ASSERT_EQ(run_kiv(poll_args("full", 100, {"--once"}), options, kStartMs).status, 0);
    std::vector<std::pair<std::string, std::string>> queued;
    for (int i = 0; i < 10; ++i) queued.emplace_back("s" + std::to_string(i % 3), "message " + std::to_string(i));
    for (const auto& [from, body] : queued) ASSERT_TRUE(common::spool_message("full", from, body, common::kivery_dir()));
    // Another connection keeps the spool's log and index files open, as a sender would.
    std::optional<common::SqliteDb> keeper;
    {
        auto opened = common::open_spool("full", common::kivery_dir());
        ASSERT_TRUE(opened);
        keeper = std::move(*opened);
    }
    disk.fill();

    const auto r = run_kiv(poll_args("full", 100, {"--once"}), options, kStartMs);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, events_of(queued));
    EXPECT_NE(r.err.find("SPOOL:full cannot mark delivered messages ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("); they may be shown again after a restart"), std::string::npos) << r.err;

    disk.make_room();
    keeper.reset();
    const auto again = run_kiv(poll_args("full", 100, {"--once"}), options, kStartMs);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, events_of(queued));
    EXPECT_EQ(undelivered_rows("full"), 0);
}

}  // namespace
}  // namespace vyr::test
