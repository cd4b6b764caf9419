/*
 * Drives the agent registry, a SQLite database named .registry in the kivery folder, through its
 * register, lookup and unregister calls, and reads or alters the same file with direct SQL to
 * check what was really stored. Apart from the worker, a test first makes a SandboxHome and then
 * asks for kivery_dir(), so its rows land in a registry of its own. One test lets several child
 * processes write to a shared registry after a common start signal. The memo tests then check the
 * remembering layer over the registry, where file times decide whether a row is read again.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include "common/kivery.h"
#include "common/registry_memo.h"
#include "common/sqlite_db.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/file_times.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"
#include "support/worker_process.h"

namespace vyr {
namespace {

using common::Path;
using test::sql_exec;
using test::sql_int;
using test::sql_rows;

// Computed anew at each call, because the kivery folder has to be the one of the sandbox the
// running test has just made; a namespace-level constant would be fixed before any test starts.
Path registry_file() { return common::kivery_dir() / ".registry"; }

// Used with regex_match, so the whole value must fit: "2026-01-05 14:03:07 PST" passes, while the
// same text without a zone or with anything after it does not.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))");

TEST(Registry, LookupOfAnUnknownIdCreatesAnEmptyRegistry) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // Proves the file is absent beforehand, so its presence after the lookup can only come from
    // that lookup.
    ASSERT_FALSE(common::entry_exists(registry_file()));
    // A lookup is not read-only here: besides answering none, it creates the file and its table,
    // which the SQL checks below depend on.
    EXPECT_EQ(common::lookup_address("nobody", kivery), std::nullopt);
    ASSERT_TRUE(std::filesystem::is_regular_file(registry_file()));
    EXPECT_EQ(sql_int(registry_file(), "SELECT COUNT(*) FROM agents"), 0);
    EXPECT_EQ(test::sql_columns(registry_file(), "agents"),
              (std::vector<std::string>{"id", "address", "pid", "started"}));
    // WAL mode is stored in the database file itself, so a connection opened later still reports
    // it.
    EXPECT_EQ(sql_rows(registry_file(), "PRAGMA journal_mode").at(0).at(0), "wal");
    EXPECT_EQ(common::lookup_pid("nobody", kivery), std::nullopt);
}

TEST(Registry, RegisterWritesOneRowThatANewRegistrationReplacesWhole) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    // Another writer's stale row for the same id: the next registration replaces all of it.
    sql_exec(registry_file(), "UPDATE agents SET pid = 1, started = 'long ago' WHERE id = 'a'");
    // The row now holds pid 1 and a start of 'long ago'. A registration that updated just the
    // address would leave both behind, and the pid and timestamp checks below would fail.
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40002", kivery));
    ASSERT_TRUE(common::register_agent("b", "127.0.0.1:40003", kivery));

    // The order by id fixes which row is which: rows[0] is "a" and rows[1] is "b", whatever order
    // SQLite stores them in.
    const auto rows = sql_rows(registry_file(), "SELECT id, address, pid, started FROM agents ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "a");
    EXPECT_EQ(rows[0][1], "127.0.0.1:40002");
    EXPECT_EQ(rows[0][2], std::to_string(platform::current_pid()));
    EXPECT_TRUE(std::regex_match(rows[0][3].value(), kTimestamp)) << *rows[0][3];
    EXPECT_EQ(common::lookup_address("a", kivery), "127.0.0.1:40002");
    EXPECT_EQ(common::lookup_pid("a", kivery), platform::current_pid());
    EXPECT_EQ(common::lookup_address("b", kivery), "127.0.0.1:40003");
    // The combined lookup has to agree with the two single-column lookups, since callers may use
    // either way to reach the same row.
    const auto row = common::lookup_agent("a", kivery);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->address, "127.0.0.1:40002");
    EXPECT_EQ(row->pid, platform::current_pid());
    EXPECT_EQ(common::lookup_agent("nobody", kivery), std::nullopt);
}

TEST(Registry, UnregisterRemovesTheRowAndIsRepeatable) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    ASSERT_TRUE(common::register_agent("b", "127.0.0.1:40002", kivery));
    EXPECT_TRUE(common::unregister_agent("a", kivery));
    EXPECT_EQ(common::lookup_address("a", kivery), std::nullopt);
    EXPECT_EQ(common::lookup_pid("a", kivery), std::nullopt);
    // Success means that the registry could be written, not that a row was deleted: a second
    // removal and the removal of an id that never existed both succeed.
    EXPECT_TRUE(common::unregister_agent("a", kivery));
    EXPECT_TRUE(common::unregister_agent("never", kivery));
    EXPECT_EQ(common::lookup_address("b", kivery), "127.0.0.1:40002");
}

TEST(Registry, AStaleRowIsRemovedOnlyWhileItStillNamesItsAddress) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    // A new listener of the agent registered after the stale row was read: its row stays.
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40009", kivery));
    // The call succeeds but deletes nothing, because the row now names port 40009 and the caller
    // passed 40001. Matching on the id alone would drop the live listener's row.
    EXPECT_TRUE(common::unregister_agent_at("a", "127.0.0.1:40001", kivery));
    EXPECT_EQ(common::lookup_address("a", kivery), "127.0.0.1:40009");
    EXPECT_TRUE(common::unregister_agent_at("a", "127.0.0.1:40009", kivery));
    EXPECT_EQ(common::lookup_address("a", kivery), std::nullopt);
}

TEST(Registry, IdsAreDataNotSql) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // Pasted between quotes into a condition on id, this would read id = 'x' OR '1'='1', which
    // holds for every row. The lookup could then return the address of "a", and the removal would
    // delete "a" as well.
    const std::string tricky = "x' OR '1'='1";
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    ASSERT_TRUE(common::register_agent(tricky, "127.0.0.1:40009", kivery));
    EXPECT_EQ(common::lookup_address(tricky, kivery), "127.0.0.1:40009");
    EXPECT_TRUE(common::unregister_agent(tricky, kivery));
    // The row of "a" has to outlive the removal of the tricky id, which shows that just the one
    // matching row was deleted.
    EXPECT_EQ(common::lookup_address("a", kivery), "127.0.0.1:40001");
}

TEST(Registry, ValuesOfTheWrongKindReadAsNone) {
    struct Case {
        std::string pid;      // SQL literal
        std::string address;  // SQL literal
        // An empty optional means that the lookup must answer none although the row exists.
        std::optional<std::uint32_t> want_pid;
        std::optional<std::string> want_address;
    };
    // A pid counts when it is an integer that fits 32 unsigned bits: 4294967295 is the largest
    // accepted and 4294967296 is one too many, while -1, text and 12.5 give none. Zero is a value,
    // not an absence. The last case stores a blob as the address; its bytes could pass for text,
    // but the stored type decides, so the address reads as none.
    const std::vector<Case> cases = {
        {"-1", "'127.0.0.1:1'", std::nullopt, "127.0.0.1:1"},
        {"4294967296", "'127.0.0.1:1'", std::nullopt, "127.0.0.1:1"},
        {"4294967295", "'127.0.0.1:1'", 4294967295u, "127.0.0.1:1"},
        {"0", "'127.0.0.1:1'", 0u, "127.0.0.1:1"},
        {"'abc'", "'127.0.0.1:1'", std::nullopt, "127.0.0.1:1"},
        {"12.5", "'127.0.0.1:1'", std::nullopt, "127.0.0.1:1"},
        {"7", "x'3132'", 7u, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new sandbox for each case gives a new registry, so the id "w" can be inserted again
        // without meeting the row of the case before.
        test::SandboxHome home;
        const Path kivery = common::kivery_dir();
        // Run for its side effect as well: it creates the registry and the agents table that the
        // INSERT needs.
        ASSERT_EQ(common::lookup_pid("w", kivery), std::nullopt);
        // The literals are spliced in unquoted so that each case chooses the SQLite type of its
        // value; registering through the API could not produce such rows.
        sql_exec(registry_file(), "INSERT INTO agents (id, address, pid, started) VALUES ('w', " + c.address + ", " +
                                      c.pid + ", 'then')");
        EXPECT_EQ(common::lookup_pid("w", kivery), c.want_pid) << c.pid;
        EXPECT_EQ(common::lookup_address("w", kivery), c.want_address) << c.address;
        // The sender's one read of both columns: a row only with a text address, its pid as above.
        const auto row = common::lookup_agent("w", kivery);
        // The address alone decides whether there is a row. With pid -1 the row comes back without
        // a pid, while with the blob address there is no row, although lookup_pid still answers 7.
        ASSERT_EQ(row.has_value(), c.want_address.has_value()) << c.address;
        if (row) {
            EXPECT_EQ(row->address, *c.want_address);
            EXPECT_EQ(row->pid, c.want_pid) << c.pid;
        }
    }
}

TEST(Registry, AMissingKiveryFolderIsNotRecreated) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    std::filesystem::remove_all(kivery);

    // Unlike a missing registry file, which is created on demand, a missing folder makes the
    // registration fail with an error code and a message.
    const auto registered = common::register_agent("a", "127.0.0.1:40002", kivery);
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().code, 0);
    EXPECT_FALSE(registered.error().message.empty());
    // Lookups have no error channel: a registry that cannot be opened gives the same none as an
    // unknown id.
    EXPECT_EQ(common::lookup_address("a", kivery), std::nullopt);
    EXPECT_EQ(common::lookup_pid("a", kivery), std::nullopt);
    // Removal does report the failure, in contrast to an absent row in a working registry, where
    // it returns success.
    EXPECT_FALSE(common::unregister_agent("a", kivery));
    EXPECT_FALSE(common::entry_exists(kivery));
}

TEST(Registry, AGarbageRegistryGivesErrorsAndNones) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    std::string garbage(4096, '\0');
    // Fills the file with a fixed pattern, starting with the bytes 7 and 38, so it lacks the
    // header of a SQLite database and each run sees the same content.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 31 + 7);
    test::spit(registry_file(), garbage);
    EXPECT_FALSE(common::register_agent("a", "127.0.0.1:40001", kivery));
    EXPECT_FALSE(common::unregister_agent("a", kivery));
    EXPECT_EQ(common::lookup_address("a", kivery), std::nullopt);
    EXPECT_EQ(common::lookup_pid("a", kivery), std::nullopt);
    // Failed calls must leave the file byte for byte as it was; replacing an unreadable registry
    // with an empty one would destroy whatever it held.
    EXPECT_EQ(test::slurp(registry_file()), garbage);
}

// --- several registering processes --------------------------------------------------------------

// Hundreds of agents starting at once all register: one of them may lose every round of SQLite's
// busy time-out, and must not die of it.
TEST(Registry, ARegistrationOutwaitsAWriterHoldingTheRegistryPastOneBusyTimeOut) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // Creates the file and its table first, so the only thing the second registration has to wait
    // for is the write lock.
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    const auto writer = common::open_database(registry_file());
    ASSERT_TRUE(writer) << writer.error().message;
    // Takes the write lock at once, without waiting for a first write, so other writers find the
    // database busy until the COMMIT.
    ASSERT_TRUE(common::execute(*writer, "BEGIN IMMEDIATE"));
    auto registering =
        std::async(std::launch::async, [&] { return common::register_agent("b", "127.0.0.1:40002", kivery); });
    // 6.5 s is longer than one 5 s busy time-out, so a call still running by then must have tried
    // again after the first one expired. The check is not fatal, so the COMMIT below still
    // releases the lock if it fails.
    EXPECT_EQ(registering.wait_for(std::chrono::milliseconds(6500)), std::future_status::timeout)
        << "gave up within the 5 s busy time-out";
    ASSERT_TRUE(common::execute(*writer, "COMMIT"));
    const auto registered = registering.get();
    EXPECT_TRUE(registered) << registered.error().message;
    EXPECT_EQ(common::lookup_address("b", kivery), "127.0.0.1:40002");
}

// Shared by the worker's loop and the parent's row count, which must agree: 4 workers with 25
// agents each leave 100 rows.
constexpr int kAgentsPerWorker = 25;

// Runs in a child: waits for the start signal, then registers, re-registers and drops agents.
TEST(RegistryWorker, DISABLED_RegisterAgents) {
    const auto name = test::worker_setting("VYR_TEST_WORKER");
    const auto go = test::worker_setting("VYR_TEST_GO");
    if (!name || !go) GTEST_SKIP() << "runs only as a worker process";
    // No sandbox is made here: the parent counts the rows in its own registry, so this has to
    // resolve to the parent's kivery folder.
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(test::wait_for_start_signal(*go)) << "no start signal";
    for (int i = 0; i < kAgentsPerWorker; ++i) {
        const std::string id = *name + "-" + std::to_string(i);
        // Registering twice checks replacement under contention: the id must end with one row that
        // holds the second address, which the parent verifies for all rows.
        for (const char* address : {"127.0.0.1:1", "127.0.0.1:2"}) {
            const auto registered = common::register_agent(id, address, kivery);
            ASSERT_TRUE(registered) << id << ": " << registered.error().code << " " << registered.error().message;
        }
        // Mixes deletions into the other workers' writes. The id carries the worker's name, so no
        // worker removes a row that another has just written.
        ASSERT_TRUE(common::register_agent(*name + "-gone", "127.0.0.1:3", kivery));
        ASSERT_TRUE(common::unregister_agent(*name + "-gone", kivery));
        ASSERT_EQ(common::lookup_address(id, kivery), "127.0.0.1:2");
    }
}

TEST(Registry, ConcurrentProcessesLoseNoRegistration) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    const Path go = home.root() / "go";
    const std::vector<std::string> workers = {"p0", "p1", "p2", "p3"};
    // The workers start while the signal file does not exist yet, so they wait and then begin
    // together once it is written.
    const auto children =
        test::start_workers("RegistryWorker", "RegisterAgents", workers, platform::path_to_utf8(go));
    // All of them create the registry file at the same moment.
    test::spit(go, "");
    test::expect_workers_succeed(children, workers, 240000);
    // After a failed worker the counts below would be wrong as well and would only bury the real
    // cause.
    if (testing::Test::HasFailure()) return;
    // Two registrations of an id count once and the "-gone" rows are deleted, so exactly 4 * 25 =
    // 100 rows may remain; fewer means a lost write.
    EXPECT_EQ(sql_int(registry_file(), "SELECT COUNT(*) FROM agents"),
              static_cast<std::int64_t>(workers.size()) * kAgentsPerWorker);
    EXPECT_EQ(sql_int(registry_file(), "SELECT COUNT(*) FROM agents WHERE address <> '127.0.0.1:2'"), 0);
    for (const auto& name : workers) EXPECT_EQ(common::lookup_address(name + "-gone", kivery), std::nullopt);
}

TEST(RegistryMemo, ARowIsReadAgainWhenTheFilesMovedOrTheSenderForgetsIt) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40001") << "written moments ago: read";

    // A write right after that read, with the file times put back: the read's look was too recent
    // to vouch for anything, so the next recall reads again.
    auto times = test::KeptFileTimes(test::registry_files());
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40002", kivery));
    times.put_back();
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40002");

    // Once the files have been quiet long enough, a look at them can be relied on, and the row
    // read next may be remembered.
    test::wait_out_file_time_slack();
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40002") << "settled: remembered";
    // Another process registers the agent anew: the files move and the next send reads the row.
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40003", kivery));
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40003");

    // Taken after the 40003 write and before the settled recall, so that putting these times back
    // later matches what the memory saw.
    times = test::KeptFileTimes(test::registry_files());
    test::wait_out_file_time_slack();
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40003");
    // A write the files do not show is trusted away until the row fails a send.
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40004", kivery));
    times.put_back();
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40003") << "the memory is used";
    // Drops the remembered row, so the next recall has to read the registry although the file
    // times still show no change.
    common::forget_agent("a", kivery);
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40004");

    ASSERT_TRUE(common::unregister_agent("a", kivery));
    EXPECT_EQ(common::recall_agent("a", kivery), std::nullopt);
}

// The listing a command reads once for all the ids it is given follows the registry as a row's
// memory does: a write the files show is read at the next look, an unsettled look is not kept.
TEST(RegistryMemo, TheListingFollowsEveryWriteTheFilesShow) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // Keeps the ids in the order of the listing, so the comparisons below check that order as well
    // as the content.
    const auto ids = [&] {
        const auto rows = common::recall_registered_agents(kivery);
        std::vector<std::string> out;
        for (const auto& row : rows.value()) out.push_back(row.id);
        return out;
    };
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40001", kivery));
    EXPECT_EQ(ids(), std::vector<std::string>{"a"});
    auto times = test::KeptFileTimes(test::registry_files());
    ASSERT_TRUE(common::register_agent("b", "127.0.0.1:40002", kivery));
    times.put_back();
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"})) << "the first look was too recent to be kept";

    test::wait_out_file_time_slack();
    // The files are settled by now, so this look may be kept; the removal that follows then tests
    // that a kept listing is dropped when the files move.
    EXPECT_TRUE(common::registered_here("b", kivery));
    ASSERT_TRUE(common::unregister_agent("b", kivery));
    EXPECT_FALSE(common::registered_here("b", kivery)) << "the files moved: read again";
    EXPECT_TRUE(common::registered_here("a", kivery));
    EXPECT_FALSE(common::registered_here("A", kivery)) << "an id is matched as stored";

    // A send asks whether the id is known, then for its row: the listing answers both while the
    // files stay put, and a write they show is read for the row too.
    test::wait_out_file_time_slack();
    // Makes the listing fresh and settled before the two row recalls, which can then be answered
    // from it.
    EXPECT_TRUE(common::registered_here("a", kivery));
    EXPECT_EQ(common::recall_agent("b", kivery), std::nullopt);
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40001");
    ASSERT_TRUE(common::register_agent("a", "127.0.0.1:40005", kivery));
    EXPECT_EQ(common::recall_agent("a", kivery)->address, "127.0.0.1:40005");
}

}  // namespace
}  // namespace vyr
