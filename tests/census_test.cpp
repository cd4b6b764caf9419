// Reading a home's stores for listings without changing anything in it.
#include "common/census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/kivery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory iterator promises no order, and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Census, AMissingHomeIsNoneAndStaysMissing) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("VYR_HOME", platform::path_to_utf8(dir.path() / "absent"));
    EXPECT_EQ(common::existing_home_root(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
    // With the same variable set to a folder that exists, the root is returned, which shows that
    // the first answer came from the missing folder and not from the variable being ignored.
    env.set("VYR_HOME", platform::path_to_utf8(dir.path()));
    EXPECT_EQ(common::existing_home_root(), dir.path());
}

TEST(Census, MissingStoresCountAsEmptyAndAreNotCreated) {
    test::SandboxHome home;
    const fs::path kivery = home.root() / "kivery";
    // Two kinds of missing spool are covered: "a" has a folder without a database, "nobody" has no
    // folder either.
    fs::create_directories(kivery / "a");
    const auto rows = common::registered_agents(kivery);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(rows->empty());
    // The -1 keeps a failed read apart from a true count of 0.
    EXPECT_EQ(common::count_queued_messages("a", kivery).value_or(-1), 0);
    EXPECT_EQ(common::count_queued_messages("nobody", kivery).value_or(-1), 0);
    EXPECT_EQ(names_in(kivery), std::vector<std::string>{"a"});
    EXPECT_TRUE(fs::is_empty(kivery / "a"));
    EXPECT_FALSE(fs::exists(kivery / "nobody"));
}

TEST(Census, CountsWhatATakeWouldStillHandOutAndLeavesNoSideFiles) {
    test::SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    // Spooled and then taken, this message stays in the table marked as delivered, so the count
    // must pass over it.
    ASSERT_TRUE(common::spool_message("a", "x", "delivered", kivery));
    ASSERT_TRUE(common::take_all_messages("a", kivery));
    ASSERT_TRUE(common::spool_message("a", "x", "ready", kivery));
    const fs::path spool = kivery / "a" / "spool.db";
    // "held" is deferred but still waiting. "expired" ran out at 100 + 10 = 110 seconds, long ago.
    // "lasting" is just as old, but its negative lifetime does not make it expire.
    test::sql_exec(spool,
                   "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('b', 'held', 0, 1);"
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('b', 'expired', 100, 10);"
                   "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('b', 'lasting', 100, -5);");
    // Noted after the last write, so files left by the writers are already in the list and only
    // the count could add or remove one.
    const auto before = names_in(kivery / "a");
    // The three are ready, held and lasting.
    EXPECT_EQ(common::count_queued_messages("a", kivery).value_or(-1), 3);
    EXPECT_EQ(names_in(kivery / "a"), before);
    EXPECT_EQ(test::sql_int(spool, "SELECT COUNT(*) FROM messages"), 5) << "nothing is purged or marked";
    // The expired message is the fourth: the count leaves it out but does not mark it.
    EXPECT_EQ(test::sql_int(spool, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 4);
}

// A listening agent skips its spool while the spool's files stand still; a listing that removed
// the log its writers keep (and the next write made it anew) would send the agent back to opening
// its spool on every delivery. Each reader leaves the files exactly as the writers left them.
TEST(Census, ReadersLeaveTheWritersLogAsItWas) {
    test::SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:4000", kivery));
    ASSERT_TRUE(common::spool_message("a", "x", "waiting", kivery));
    const fs::path spool = kivery / "a" / "spool.db";
    // The readers capture kivery by reference and run later in the loop, so it has to outlive this
    // table. Each one also checks for its single row, since a reader that failed early would leave
    // the files alone too.
    const struct {
        const char* name;
        fs::path store;
        std::function<bool()> read;
    } readers[] = {
        {"count", spool, [&] { return common::count_queued_messages("a", kivery).value_or(-1) == 1; }},
        {"read", spool,
         [&] {
             const auto rows = common::read_queued_messages("a", kivery);
             return rows && rows->size() == 1;
         }},
        {"peek", spool,
         [&] {
             const auto rows = common::peek_messages("a", kivery);
             return rows && rows->size() == 1;
         }},
        {"registry", kivery / ".registry",
         [&] {
             const auto rows = common::registered_agents(kivery);
             return rows && rows->size() == 1;
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        fs::path log = reader.store;
        // Appends to the file name itself, giving spool.db-wal beside the store; the / operator
        // would name something inside it.
        log += "-wal";
        // Stamps are taken anew for each reader, so a change is blamed on the one that made it.
        const auto before = platform::file_stamp(log);
        const auto store_before = platform::file_stamp(reader.store);
        // Without this, a log missing both before and after would compare as equal and prove
        // nothing.
        ASSERT_TRUE(before) << "the writers keep their log";
        EXPECT_TRUE(reader.read());
        EXPECT_EQ(platform::file_stamp(log), before);
        EXPECT_EQ(platform::file_stamp(reader.store), store_before);
    }
}

TEST(Census, RegistryRowsAsStored) {
    test::SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("b", "127.0.0.1:4001", kivery));
    // Cut to 32 bits, -1 would turn into 4294967295. The two rows together show that a negative
    // pid reads as none while the largest 32-bit value is kept. "a" is also inserted after "b", so
    // the order by id is the reader's work.
    test::sql_exec(kivery / ".registry",
                   "INSERT INTO agents VALUES ('a', '127.0.0.1:4000', -1, 'then');"
                   "INSERT INTO agents VALUES ('c', '127.0.0.1:4002', 4294967295, 'now');");
    const auto rows = common::registered_agents(kivery);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, "a");
    EXPECT_EQ((*rows)[0].pid, std::nullopt);
    EXPECT_EQ((*rows)[0].started, "then");
    EXPECT_EQ((*rows)[1].id, "b");
    EXPECT_EQ((*rows)[1].address, "127.0.0.1:4001");
    EXPECT_EQ((*rows)[1].pid, common::lookup_pid("b", kivery));
    EXPECT_EQ((*rows)[2].pid, 4294967295u);
    // The store keeps its log files beside it between connections; reading adds no store of its own.
    auto names = names_in(kivery);
    std::erase_if(names, [](const std::string& name) { return name.ends_with("-wal") || name.ends_with("-shm"); });
    EXPECT_EQ(names, std::vector<std::string>{".registry"});
}

// A damaged store must not pass for an empty one: a missing file counts as 0, but one with foreign
// content gives an error.
TEST(Census, AFileThatIsNoDatabaseIsAnError) {
    test::SandboxHome home;
    const fs::path kivery = home.root() / "kivery";
    test::spit(kivery / "a" / "spool.db", std::string(4096, 'x'));
    test::spit(kivery / ".registry", std::string(4096, 'y'));
    EXPECT_FALSE(common::count_queued_messages("a", kivery).has_value());
    EXPECT_FALSE(common::registered_agents(kivery).has_value());
    // The failed read must not have replaced or repaired the file.
    EXPECT_EQ(test::slurp(kivery / "a" / "spool.db"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace vyr
