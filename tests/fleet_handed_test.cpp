// The receiving bridge's record of the messages it handed over, which several lanes write at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.h"
#include "fleet/fleet_store.h"
#include "fleet/handed_notes.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

class HandedNotesTest : public ::testing::Test {
protected:
    SandboxHome home;
    common::Path kivery = [] {
        std::filesystem::create_directories(common::kivery_dir());
        return common::kivery_dir();
    }();
    common::SqliteDb db = *fleet::open_bridge_store(kivery);
    std::mutex db_mutex;
    fleet::HandedNotes notes;

    bool handed(const std::string& id) {
        std::lock_guard lock(db_mutex);
        return fleet::was_handed(db, id).value_or(false);
    }
};

// Every lane's note is in the file when its call returns, however the commits were shared out.
TEST_F(HandedNotesTest, EveryNoteIsCommittedWhenItsCallReturns) {
    constexpr int kLanes = 8;
    constexpr int kEach = 60;
    std::atomic<int> missing{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int n = 0; n < kEach; ++n) {
                const std::string id = "m-" + std::to_string(lane) + "-" + std::to_string(n);
                if (!notes.note(db, db_mutex, id) || !handed(id)) ++missing;
            }
        });
    }
    for (auto& lane : lanes) lane.join();
    EXPECT_EQ(missing.load(), 0);
}

// A commit that fails says so to every note in it, and the next note is written again.
TEST_F(HandedNotesTest, AFailedCommitFailsItsNotesAndNoLaterOne) {
    ASSERT_TRUE(common::execute(db, "ALTER TABLE handed RENAME TO handed_away"));
    EXPECT_FALSE(notes.note(db, db_mutex, "lost"));
    ASSERT_TRUE(common::execute(db, "ALTER TABLE handed_away RENAME TO handed"));
    EXPECT_TRUE(notes.note(db, db_mutex, "kept"));
    EXPECT_TRUE(handed("kept"));
    EXPECT_FALSE(handed("lost"));
}

// The sender picks a message's id, so the list knows a message by its sender's node as well; a
// note of an older bridge, which named the id alone, still counts for any node.
TEST_F(HandedNotesTest, AMessageIsKnownByItsSendersNodeAndItsId) {
    ASSERT_TRUE(notes.note(db, db_mutex, fleet::handed_key("n1", "t-1-aa")));
    ASSERT_TRUE(fleet::note_handed(db, "t-2-bb", 0));
    struct Case {
        const char* node;
        const char* id;
        bool handed;
    };
    for (const auto& c : std::vector<Case>{{"n1", "t-1-aa", true}, {"n2", "t-1-aa", false}, {"n1", "t-1", false},
                                          {"n1", "t-2-bb", true}, {"n3", "t-2-bb", true}}) {
        EXPECT_EQ(handed(fleet::handed_key(c.node, c.id)), c.handed) << c.node << " " << c.id;
    }
}

}  // namespace
}  // namespace vyr::test
