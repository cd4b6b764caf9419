// The sending side of the fleet, without a broker: the outbox a sender keeps open from one
// message to the next, and the nudge that tells the bridge about a new row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/kivery.h"
#include "fleet/bridge_wake.h"
#include "fleet/fleet_send.h"
#include "fleet/fleet_store.h"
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

// Nudges pile up while the bridge publishes a wave and takes none: however many senders knock
// meanwhile, none of them waits for the bridge (a full queue of knocks makes a connect wait out its
// time-out), and the bridge finds them all when it looks again.
TEST(FleetSender, ManyNudgesToABusyBridgeNeverWait) {
    SandboxHome home;
    const common::Path kivery = common::kivery_dir();
    std::filesystem::create_directories(kivery);
    auto wake = fleet::open_bridge_wake(kivery);
    ASSERT_TRUE(wake) << wake.error().message;
    // Fewer than the smallest cap a Linux system puts on the queue (128 before 5.4).
    constexpr int kNudges = 120;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kNudges; ++i) fleet::nudge_bridge(kivery);
    const auto took = std::chrono::steady_clock::now() - start;
    // Each knock that found the queue full took 200 ms: 55 of them, 11 s, with the old queue of 64.
    EXPECT_LT(took, std::chrono::seconds(5)) << kNudges << " nudges";
    EXPECT_TRUE(fleet::wait_for_nudge(*wake, 0));
    fleet::close_bridge_wake(*wake);
}

}  // namespace
}  // namespace vyr::test
