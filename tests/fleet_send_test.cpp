// The sending side of the fleet, without a broker: the outbox a sender keeps open from one
// message to the next, and the nudge that tells the bridge about a new row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/kivery.h"
#include "fleet/bridge_wake.h"
#include "fleet/fleet_send.h"
#include "fleet/fleet_store.h"
#include "platform/file_identity.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

std::vector<std::string> queued_bodies(const common::Path& kivery) {
    auto db = fleet::open_fleet_store(kivery);
    EXPECT_TRUE(db);
    std::vector<std::string> bodies;
    if (!db) return bodies;
    for (const auto& row : fleet::unsent_outbound(*db, 100).value_or(std::vector<fleet::OutboundRow>{})) {
        bodies.push_back(row.body);
    }
    return bodies;
}

// A sender that holds the outbox open while the file is replaced (a home's fleet set up anew)
// writes the next message to the new file: the old one is no longer read by anyone.
TEST(FleetSender, AnOutboxReplacedBetweenTwoMessagesGetsTheSecond) {
    SandboxHome home;
    const common::Path kivery = common::kivery_dir();
    std::filesystem::create_directories(kivery);
    ASSERT_TRUE(fleet::store_node(kivery, "n1"));

    fleet::FleetSender sender;
    std::string to = "B@n2";
    ASSERT_EQ(sender.send(to, "A", "first", true), 0);
    EXPECT_EQ(queued_bodies(kivery), std::vector<std::string>{"first"});

    const common::Path old_files = home.root() / "old";
    std::filesystem::create_directories(old_files);
    for (const char* name : {".fleet", ".fleet-wal", ".fleet-shm"}) {
        std::error_code ignored;
        std::filesystem::rename(kivery / name, old_files / name, ignored);
    }
    ASSERT_TRUE(fleet::store_node(kivery, "n1"));
    to = "B@n2";
    ASSERT_EQ(sender.send(to, "A", "second", true), 0);
    EXPECT_EQ(queued_bodies(kivery), std::vector<std::string>{"second"});
    to = "B@n2";
    ASSERT_EQ(sender.send(to, "A", "third", true), 0);
    EXPECT_EQ(queued_bodies(kivery), (std::vector<std::string>{"second", "third"}));
}

// A message id must not follow from the ids before it, which other nodes see; it stays the same
// from the queueing to every publish of the row, and a row an older kiv queued keeps its id.
TEST(FleetOutbox, AMessageIdHasAPartOfItsOwnAndKeepsItUntilSent) {
    SandboxHome home;
    const common::Path kivery = common::kivery_dir();
    std::filesystem::create_directories(kivery);
    auto db = fleet::open_fleet_store(kivery);
    ASSERT_TRUE(db);
    const auto first = fleet::queue_outbound(*db, "B", "n2", "A", "", "one");
    const auto second = fleet::queue_outbound(*db, "B", "n2", "A", "", "two");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(common::execute(*db, "INSERT INTO outbox (to_id, to_node, from_id, body, created) VALUES ('B', 'n2', 'A', 'old', 0)"));
    const auto rows = fleet::unsent_outbound(*db, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].msg_id, first->msg_id);
    EXPECT_EQ((*rows)[1].msg_id, second->msg_id);
    const auto own_part = [](const std::string& id) { return id.substr(id.rfind('-') + 1); };
    const std::string token = first->msg_id.substr(0, first->msg_id.find('-'));
    EXPECT_EQ(first->msg_id, token + "-" + std::to_string(first->seq) + "-" + own_part(first->msg_id));
    EXPECT_EQ(own_part(first->msg_id).size(), 16u);
    EXPECT_NE(own_part(first->msg_id), own_part(second->msg_id));
    EXPECT_EQ((*rows)[2].msg_id, token + "-" + std::to_string((*rows)[2].seq));
}

// A home whose bridge listens for nudges (no broker, no bridge process: its wake port alone).
class BridgeWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(kivery);
        auto opened = fleet::open_bridge_wake(kivery);
        ASSERT_TRUE(opened) << opened.error().message;
        wake.emplace(std::move(*opened));
    }
    void TearDown() override {
        if (wake) fleet::close_bridge_wake(*wake);
    }

    SandboxHome home;
    const common::Path kivery = common::kivery_dir();
    std::optional<fleet::BridgeWake> wake;
};

// Nudges pile up while the bridge publishes a wave and takes none: however many senders knock
// meanwhile, none of them waits for the bridge (a full queue of knocks makes a connect wait out its
// time-out), and the bridge finds them all when it looks again.
TEST_F(BridgeWakeTest, ManyNudgesToABusyBridgeNeverWait) {
    fleet::show_waiting(*wake);
    // Fewer than the smallest cap a Linux system puts on the queue (128 before 5.4).
    constexpr int kNudges = 120;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kNudges; ++i) fleet::nudge_bridge(kivery);
    const auto took = std::chrono::steady_clock::now() - start;
    // Each knock that found the queue full took 200 ms: 55 of them, 11 s, with the old queue of 64.
    EXPECT_LT(took, std::chrono::seconds(5)) << kNudges << " nudges";
    EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0));
}

// A bridge at work reads the outbox before it waits, so senders knock only on one that shows it
// waits; `kiv bridge --stop` knocks whatever the bridge does.
TEST_F(BridgeWakeTest, OnlyABridgeThatShowsItWaitsIsNudged) {

    fleet::nudge_bridge(kivery);
    EXPECT_FALSE(fleet::wait_for_nudge(*wake, 0)) << "a bridge at work was nudged";
    fleet::show_waiting(*wake);
    fleet::nudge_bridge(kivery);
    EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0)) << "a waiting bridge was not nudged";
    // The wait ends the sign.
    fleet::nudge_bridge(kivery);
    EXPECT_FALSE(fleet::wait_for_nudge(*wake, 0)) << "the sign outlived the wait";
    fleet::knock_on_bridge(kivery);
    EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0)) << "a stop's knock did not come through";
}

// The sign goes up before the bridge's last look at the outbox: a row a sender committed while
// no sign showed (and so knocked for no one) is found by that look, and the bridge relays instead
// of waiting. Rows the relay already read and left (a publish failed) do not hold it up.
TEST_F(BridgeWakeTest, ARowQueuedBeforeTheSignShowedKeepsTheBridgeFromWaiting) {
    ASSERT_TRUE(fleet::store_node(kivery, "n1"));
    auto outbox = fleet::open_bridge_store(kivery);
    ASSERT_TRUE(outbox) << outbox.error().message;

    EXPECT_TRUE(fleet::ready_to_wait(*wake, *outbox, 0)) << "an empty outbox";
    fleet::nudge_bridge(kivery);
    EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0)) << "a bridge ready to wait showed no sign";

    fleet::FleetSender sender;
    std::string to = "B@n2";
    ASSERT_EQ(sender.send(to, "A", "while the bridge was at work", true), 0);
    EXPECT_FALSE(fleet::wait_for_nudge(*wake, 0)) << "no sign showed, so no knock";
    const auto rows = fleet::unsent_outbound(*outbox, 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE(fleet::ready_to_wait(*wake, *outbox, 0)) << "the row was not found";
    fleet::nudge_bridge(kivery);
    EXPECT_FALSE(fleet::wait_for_nudge(*wake, 0)) << "the sign stayed up for a bridge that relays";
    // Read by the relay and left unsent: the bridge may wait.
    EXPECT_TRUE(fleet::ready_to_wait(*wake, *outbox, rows->back().seq));
}

// The bridge watches the perch folder for agents that come and go: its own waits must not move it
// (a sign made and removed at each wait had the idle bridge list its home at every heartbeat).
TEST_F(BridgeWakeTest, WaitingLeavesThePerchFolderAsItWas) {
    const auto before = platform::file_stamp(kivery);
    ASSERT_TRUE(before);
    // Past the grain of the folder's modification time, so that a change would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int turn = 0; turn < 3; ++turn) {
        fleet::show_waiting(*wake);
        fleet::nudge_bridge(kivery);
        EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0));
    }
    EXPECT_EQ(platform::file_stamp(kivery), before);
}

}  // namespace
}  // namespace vyr::test
