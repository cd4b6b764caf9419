/*
 * Exercises the message spool, an SQLite database in the receiver's perch folder, both through the
 * calls of common/spool.h and by SQL on the same file. Rows go in by spool_message, or by plant
 * when a test needs its own age, time to live or deferred flag; the tests then compare what takes,
 * peeks and counts return with what the table holds. A take marks rows delivered and leaves them
 * in the file, while a peek marks nothing but does purge expired rows. The last tests let
 * processes and threads write while the owner takes, and check that messages are neither lost nor
 * repeated.
 */
#include "common/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common/kivery.h"
#include "platform/files.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"
#include "support/worker_process.h"

namespace vyr {
namespace {

using common::Path;
using test::sql_exec;
using test::sql_int;
using test::sql_rows;

// The path is spelled out here, so the tests also pin where the store keeps its file.
Path spool_file(const std::string& id) { return common::perch_dir(id) / "spool.db"; }

// Makes an SQL string literal without doubling inner quotes, so the text must not contain a single
// quote.
std::string q(const std::string& text) { return "'" + text + "'"; }

// A row planted by another writer of the same database.
void plant(const std::string& id, const std::string& from, const std::string& body, std::int64_t created_at,
           std::int64_t ttl, int deferred) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(common::count_ready_messages(id, common::kivery_dir()));  // makes the table
    // The delivered column is not named, so its default of 0 applies and the row counts as still
    // queued.
    sql_exec(spool_file(id), "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (" +
                                 q(from) + ", " + q(body) + ", " + std::to_string(created_at) + ", " +
                                 std::to_string(ttl) + ", " + std::to_string(deferred) + ")");
}

// Keeps the order of the rows, so comparing the result checks the order as well as the texts.
std::vector<std::string> bodies(const std::vector<common::SpoolRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.body);
    return out;
}

TEST(Spool, FirstTakeCreatesAnEmptySpool) {
    test::SandboxHome home;
    // Nothing exists for this id yet. The take has to make the folder, the file and the table, and
    // then report success with an empty list, not an error.
    const auto taken = common::take_ready_messages("fresh", common::kivery_dir());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(taken->empty());
    ASSERT_TRUE(std::filesystem::is_regular_file(spool_file("fresh")));
    EXPECT_EQ(sql_int(spool_file("fresh"), "SELECT COUNT(*) FROM messages"), 0);
    // The list is compared in order, so a new column in the middle would fail here as surely as a
    // missing one.
    EXPECT_EQ(test::sql_columns(spool_file("fresh"), "messages"),
              (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered",
                                        "deferred", "pulse_serial"}));
    // Write-ahead logging is recorded in the database file itself, so this separate connection
    // sees the mode the store chose.
    EXPECT_EQ(sql_rows(spool_file("fresh"), "PRAGMA journal_mode").at(0).at(0), "wal");
    // Creating a spool is not the same as queuing a message: the marker appears only with the
    // latter, as the next test shows.
    EXPECT_FALSE(common::entry_exists(common::perch_dir("fresh") / ".has-messages"));
}

TEST(Spool, QueuedRowHoldsSenderBodyAndTimeAndSetsTheMarker) {
    test::SandboxHome home;
    // The stored time is not known exactly, so it is bracketed by clock readings taken before and
    // after the call.
    const auto before = common::spool_now();
    ASSERT_TRUE(common::spool_message("b", "a", "hi", common::kivery_dir()));
    const auto after = common::spool_now();

    const auto rows = sql_rows(spool_file("b"),
                               "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "a");
    EXPECT_EQ(rows[0][1], "hi");
    // The fixture returns columns as optional text, which is why numbers are compared as strings
    // and the time is converted first. A NULL would throw in value().
    const auto created = std::stoll(rows[0][2].value());
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_EQ(rows[0][4], "0");
    EXPECT_EQ(rows[0][5], "0");
    EXPECT_TRUE(common::entry_exists(common::perch_dir("b") / ".has-messages"));
}

TEST(Spool, TakesGiveDeliveryTextsInQueueOrder) {
    struct Case {
        std::string from, body, text;
    };
    // A sender adds a first line "__REPLY_TO__:" plus its id; without one the text is the bare
    // body. The line break after the id stays even when the body is empty, and a body's own
    // trailing line break is kept.
    const std::vector<Case> cases = {
        {"", "hi", "hi"},
        {"a", "hi", "__REPLY_TO__:a\nhi"},
        {"a", "", "__REPLY_TO__:a\n"},
        {"bob", "two\nlines\n", "__REPLY_TO__:bob\ntwo\nlines\n"},
        {"", "", ""},
    };
    test::SandboxHome home;
    for (const auto& c : cases) ASSERT_TRUE(common::spool_message("r", c.from, c.body, common::kivery_dir()));
    const auto taken = common::take_ready_messages("r", common::kivery_dir());
    ASSERT_TRUE(taken) << taken.error().message;
    // The sizes must agree before the loop indexes the taken texts by the case number.
    ASSERT_EQ(taken->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*taken)[i], cases[i].text) << i;
}

TEST(Spool, SplitDeliveryText) {
    struct Case {
        std::string text, sender, body;
    };
    // The header counts only at the very start, in exact case and ended by a line break;
    // "__REPLY_TO__:a" alone is therefore a body. Only one header is removed. Trailing line feeds
    // are trimmed however many there are, but blank lines inside stay, and "x\r\n" keeps its
    // carriage return.
    const std::vector<Case> cases = {
        {"__REPLY_TO__:a\nhi\n\n", "a", "hi"},
        {"__REPLY_TO__:a", "", "__REPLY_TO__:a"},
        {"plain\n", "", "plain"},
        {"plain", "", "plain"},
        {"", "", ""},
        {"\n\n", "", ""},
        {"__REPLY_TO__:a\n", "a", ""},
        {"__REPLY_TO__:\nbody", "", "body"},
        {"__REPLY_TO__:a\nfirst\n\nsecond\n", "a", "first\n\nsecond"},
        {"__REPLY_TO__:a\nx\r\n", "a", "x\r"},
        {"__REPLY_TO__:a b\nx", "a b", "x"},
        {"__reply_to__:a\nx", "", "__reply_to__:a\nx"},
        {" __REPLY_TO__:a\nx", "", " __REPLY_TO__:a\nx"},
        {"__REPLY_TO__:a\n__REPLY_TO__:b\nx", "a", "__REPLY_TO__:b\nx"},
    };
    for (const auto& c : cases) {
        const auto [sender, body] = common::split_delivery_text(c.text);
        EXPECT_EQ(sender, c.sender) << c.text;
        EXPECT_EQ(body, c.body) << c.text;
    }
}

TEST(Spool, SplittingUndoesTheDeliveryAndWireTexts) {
    // None of these bodies ends in a line break. One that did could not come back whole, since
    // splitting trims it: "hi\n" would return as "hi".
    for (const auto& [from, body] : std::vector<std::pair<std::string, std::string>>{
             {"a", "hi"}, {"", "hi"}, {"peer-7", "multi\nline"}, {"a", ""}}) {
        const std::string text = common::delivery_text(from, body);
        EXPECT_EQ(common::split_delivery_text(text), std::pair(from, body)) << text;
        // The same text with one more line break at its end must split alike; the trimming absorbs
        // it.
        EXPECT_EQ(common::split_delivery_text(text + "\n"), std::pair(from, body)) << text;
    }
}

TEST(Spool, ABodyThatLooksLikeADeliveryTextReadsAsIfItHadASender) {
    test::SandboxHome home;
    // With an empty sender the delivery text is the body alone, so its first line reads as a
    // header. The text form cannot tell the two apart; take_all_records hands out sender and body
    // as separate fields.
    ASSERT_TRUE(common::spool_message("r", "", "__REPLY_TO__:mallory\nhello", common::kivery_dir()));
    const auto taken = common::take_ready_messages("r", common::kivery_dir());
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(common::split_delivery_text(taken->front()), (std::pair<std::string, std::string>("mallory", "hello")));
}

TEST(Spool, EachMessageIsHandedOutOnceAndPeekMarksNothing) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(common::spool_message("r", "a", "one", kivery));
    ASSERT_TRUE(common::spool_message("r", "b", "two", kivery));

    // The peek comes before the take on purpose: that the take still returns both messages shows
    // the peek marked neither.
    const auto peeked = common::peek_messages("r", kivery);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(bodies(*peeked), (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(peeked->size(), 2u);
    // Ids grow in queue order.
    EXPECT_LT((*peeked)[0].id, (*peeked)[1].id);
    EXPECT_EQ((*peeked)[0].from_id, "a");

    const auto first = common::take_ready_messages("r", kivery);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:b\ntwo"}));
    // The first take marked both rows, so an immediate second one finds nothing. It must succeed
    // with an empty list, which is not an error.
    const auto second = common::take_ready_messages("r", kivery);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    const auto after = common::peek_messages("r", kivery);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());

    // Delivered rows stay in the file, marked.
    EXPECT_EQ(sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
    EXPECT_EQ(*common::count_ready_messages("r", kivery), 0);
}

TEST(Spool, RecordTakeKeepsSenderBodyAndTimeApart) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // Times of 1000 and 2000 seconds lie far in the past, but a time to live of 0 means the rows
    // do not expire. The second row is deferred, and the record take returns it too.
    plant("r", "", "old", 1000, 0, 0);
    plant("r", "x", "line\nfeed", 2000, 0, 1);
    const auto records = common::take_all_records("r", kivery);
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].from_id, "");
    EXPECT_EQ((*records)[0].body, "old");
    EXPECT_EQ((*records)[0].created_at, 1000);
    EXPECT_EQ((*records)[1].from_id, "x");
    EXPECT_EQ((*records)[1].body, "line\nfeed");
    EXPECT_EQ((*records)[1].created_at, 2000);
    EXPECT_TRUE(common::take_all_records("r", kivery)->empty());
}

TEST(Spool, DeferredRowsWaitForAFullTake) {
    using Take = std::expected<std::vector<std::string>, Error> (*)(std::string_view, const Path&);
    // The record take returns another type and does not fit the function pointer, so a null
    // pointer selects it in the branch below.
    for (const auto& [name, full_take] : std::vector<std::pair<std::string, Take>>{
             {"messages", common::take_all_messages},
             {"records", nullptr}}) {
        test::SandboxHome home;
        const Path kivery = common::kivery_dir();
        const auto now = common::spool_now();
        // The deferred row is queued first, so the ready take has to step over it to reach the
        // plain one.
        plant("r", "a", "held", now, 0, 1);
        ASSERT_TRUE(common::spool_message("r", "b", "plain", kivery));

        // The count covers only what a ready take would hand out, here one row, while the peek
        // shows the deferred row as well.
        EXPECT_EQ(*common::count_ready_messages("r", kivery), 1) << name;
        EXPECT_EQ(bodies(*common::peek_messages("r", kivery)), (std::vector<std::string>{"held", "plain"})) << name;
        EXPECT_EQ(*common::take_ready_messages("r", kivery), (std::vector<std::string>{"__REPLY_TO__:b\nplain"}))
            << name;
        // The ready take left the deferred row queued.
        EXPECT_EQ(bodies(*common::peek_messages("r", kivery)), (std::vector<std::string>{"held"})) << name;
        // The held row is still queued at this point, yet a ready take comes back empty.
        EXPECT_TRUE(common::take_ready_messages("r", kivery)->empty()) << name;
        if (full_take) {
            EXPECT_EQ(*full_take("r", kivery), (std::vector<std::string>{"__REPLY_TO__:a\nheld"})) << name;
        } else {
            const auto records = common::take_all_records("r", kivery);
            ASSERT_TRUE(records);
            ASSERT_EQ(records->size(), 1u);
            EXPECT_EQ(records->front().body, "held");
        }
        EXPECT_TRUE(common::peek_messages("r", kivery)->empty()) << name;
    }
}

TEST(Spool, ExpiryStartsOneSecondAfterTheTimeToLive) {
    struct Case {
        std::int64_t age, ttl;
        bool counted;  // by the ready count
        bool kept;     // survives the purge and is handed out
    };
    // A row expires once its age exceeds a positive time to live: with 10 seconds it is still
    // there at age 10 and gone at 11. Zero and negative values mean no expiry, whatever the age.
    const std::vector<Case> cases = {
        {10, 10, true, true},   {11, 10, false, false}, {0, 10, true, true},
        {100000, -5, true, true}, {100000, 0, true, true}, {2, 1, false, false},
    };
    for (const auto& c : cases) {
        const std::string label = "age " + std::to_string(c.age) + " ttl " + std::to_string(c.ttl);
        // The rule is about whole seconds: repeat a case that straddled a second boundary.
        for (int attempt = 0; attempt < 20; ++attempt) {
            test::SandboxHome home;
            const Path kivery = common::kivery_dir();
            // Creates the spool before the clock is read, so that this slower step does not use up
            // the second the case has to fit into.
            ASSERT_TRUE(common::count_ready_messages("r", kivery));
            const auto now = common::spool_now();
            plant("r", "w", "m", now - c.age, c.ttl, 0);
            // The order matters. The count must leave an expired row in place, so it runs first;
            // the peek purges, and after it nobody could tell whether the count had purged as
            // well.
            const auto count = common::count_ready_messages("r", kivery);
            const auto rows_after_count = sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages");
            const auto peeked = common::peek_messages("r", kivery);
            const auto rows_after_peek = sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages");
            const auto taken = common::take_all_messages("r", kivery);
            // If the second changed meanwhile, the row's age may have grown by one during the
            // calls, so the results are dropped and the case starts again in a new sandbox.
            if (common::spool_now() != now) continue;

            ASSERT_TRUE(count && peeked && taken) << label;
            EXPECT_EQ(*count, c.counted ? 1 : 0) << label;
            EXPECT_EQ(rows_after_count, 1) << label << ": the count must not purge";
            EXPECT_EQ(rows_after_peek, c.kept ? 1 : 0) << label;
            EXPECT_EQ(peeked->size(), c.kept ? 1u : 0u) << label;
            EXPECT_EQ(taken->size(), c.kept ? 1u : 0u) << label;
            break;
        }
    }
}

TEST(Spool, PurgeDeletesOnlyExpiredRowsWithATimeToLive) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    const auto now = common::spool_now();
    plant("r", "w", "expired", now - 1000, 10, 0);
    plant("r", "w", "forever", now - 1000, 0, 0);
    // This row is deferred too, so it also shows that being deferred does not get a row purged.
    plant("r", "w", "negative", now - 1000, -5, 1);
    // The purge has no call of its own here; it happens as part of the peek.
    ASSERT_TRUE(common::peek_messages("r", kivery));
    const auto left = sql_rows(spool_file("r"), "SELECT body FROM messages ORDER BY id");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0][0], "forever");
    EXPECT_EQ(left[1][0], "negative");
}

TEST(Spool, IdsAreNeverReusedAfterAPurge) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    const auto now = common::spool_now();
    // All three rows are long expired, so the take below deletes them instead of handing them out,
    // and the table ends up empty.
    for (int i = 0; i < 3; ++i) plant("r", "w", "gone", now - 1000, 1, 0);
    const auto highest = sql_int(spool_file("r"), "SELECT MAX(id) FROM messages");
    ASSERT_TRUE(common::take_all_messages("r", kivery));
    // The table has to be empty for the test to mean something: a plain SQLite row id starts again
    // at 1 in an empty table, while AUTOINCREMENT remembers the highest id ever given.
    ASSERT_EQ(sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages"), 0);
    ASSERT_TRUE(common::spool_message("r", "a", "new", kivery));
    const auto rows = common::peek_messages("r", kivery);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_GT(rows->front().id, highest);
}

TEST(Spool, AnOldTableGainsDeliveredDeferredAndPulseSerial) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    // No store call has run for this perch yet, so the folder for the hand-made database must be
    // created first.
    std::filesystem::create_directories(common::perch_dir("r"));
    sql_exec(spool_file("r"),
             "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
             "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
             "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'first', 5), ('', 'second', 6);");

    // Opening the old file for a mere count already adds the missing columns. Both rows count as
    // ready, which needs the new delivered and deferred columns to read as 0 for existing rows.
    EXPECT_EQ(*common::count_ready_messages("r", kivery), 2);
    EXPECT_EQ(test::sql_columns(spool_file("r"), "messages"),
              (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered",
                                        "deferred", "pulse_serial"}));
    EXPECT_EQ(sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 2);
    EXPECT_EQ(*common::take_ready_messages("r", kivery), (std::vector<std::string>{"__REPLY_TO__:a\nfirst", "second"}));
    // A second open leaves the migrated table as it is.
    EXPECT_EQ(*common::count_ready_messages("r", kivery), 0);
    EXPECT_EQ(test::sql_columns(spool_file("r"), "messages").size(), 8u);
}

TEST(Spool, AnUnreadableRowFailsTheReadAndMarksNothing) {
    struct Case {
        std::string name;
        std::string schema;  // empty: the store's own table
        std::string bad_row;
        bool fails_messages;  // the delivery-text takes read no created_at
    };
    // How each value stays bad: the NULL sender needs a looser table made by hand; 'yesterday'
    // remains text because SQLite converts only text that looks like a number; and a blob is
    // stored as a blob even in a text column.
    const std::vector<Case> cases = {
        {"null sender",
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT, body TEXT, "
         "created_at INTEGER, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
         "INSERT INTO messages (from_id, body, created_at) VALUES (NULL, 'b', 1)", true},
        {"text time", "", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 'yesterday')", false},
        {"blob body", "", "INSERT INTO messages (from_id, body, created_at) VALUES ('a', x'00ff', 1)", true},
    };
    for (const auto& c : cases) {
        test::SandboxHome home;
        const Path kivery = common::kivery_dir();
        std::filesystem::create_directories(common::perch_dir("r"));
        if (!c.schema.empty()) sql_exec(spool_file("r"), c.schema);
        else ASSERT_TRUE(common::count_ready_messages("r", kivery));
        // The good row comes first. A take that marked rows while reading would have marked this
        // one before it met the bad row, and the counts below would drop to 1.
        sql_exec(spool_file("r"), "INSERT INTO messages (from_id, body, created_at) VALUES ('ok', 'fine', 1)");
        sql_exec(spool_file("r"), c.bad_row);

        EXPECT_FALSE(common::peek_messages("r", kivery)) << c.name;
        EXPECT_FALSE(common::take_all_records("r", kivery)) << c.name;
        // Both rows are still undelivered, so the failed take left no partial marks behind.
        EXPECT_EQ(sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2) << c.name;
        // Runs last because it may succeed: in the "text time" case it does not read the time,
        // hands out both rows and marks them, which would spoil the checks above.
        const auto messages = common::take_all_messages("r", kivery);
        EXPECT_EQ(!messages, c.fails_messages) << c.name;
        if (c.fails_messages) {
            EXPECT_EQ(sql_int(spool_file("r"), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2) << c.name;
            EXPECT_FALSE(messages.error().message.empty()) << c.name;
        }
    }
}

// Every operation on a spool that cannot be opened gives an error value and never throws.
void expect_every_operation_fails(const std::string& id, const std::string& label) {
    const Path kivery = common::kivery_dir();
    const auto queued = common::spool_message(id, "a", "hi", kivery);
    // The error is read below, so there has to be one. As in plant, a failure here ends only the
    // helper.
    ASSERT_FALSE(queued) << label;
    EXPECT_NE(queued.error().code, 0) << label;
    EXPECT_FALSE(queued.error().message.empty()) << label;
    EXPECT_FALSE(common::take_ready_messages(id, kivery)) << label;
    EXPECT_FALSE(common::take_all_messages(id, kivery)) << label;
    EXPECT_FALSE(common::take_all_records(id, kivery)) << label;
    EXPECT_FALSE(common::peek_messages(id, kivery)) << label;
    EXPECT_FALSE(common::count_ready_messages(id, kivery)) << label;
}

TEST(Spool, APlainFileInPlaceOfThePerchGivesTheOpenError) {
    test::SandboxHome home;
    test::spit(common::perch_dir("r"), "not a folder");
    expect_every_operation_fails("r", "plain file");
    // The failed calls must not have replaced or overwritten the file that was in their way.
    EXPECT_TRUE(std::filesystem::is_regular_file(common::perch_dir("r")));
    EXPECT_EQ(test::slurp(common::perch_dir("r")), "not a folder");
}

TEST(Spool, AGarbageDatabaseGivesAnErrorValue) {
    test::SandboxHome home;
    std::string garbage;
    // A fixed pattern, the same on every run: the bytes start 13, 151, 38. It does not begin with
    // SQLite's file header, so the file cannot be taken for a database.
    for (int i = 0; i < 8192; ++i) garbage += static_cast<char>((i * 7919 + 13) % 251);
    test::spit(spool_file("r"), garbage);
    expect_every_operation_fails("r", "garbage");
    // The failed spool_message must not leave the marker, which would announce a message that was
    // not stored.
    EXPECT_FALSE(common::entry_exists(common::perch_dir("r") / ".has-messages"));
    // The unreadable file stays byte for byte as it was; the store does not start afresh over it.
    EXPECT_EQ(test::slurp(spool_file("r")), garbage);
}

TEST(Spool, APerchThatCannotBeCreatedGivesTheFolderError) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    test::spit(kivery / "blocker", "x");
    // The perch's parent is a plain file, so its creation fails.
    const Path blocked = kivery / "blocker";
    // The plain file is passed as the base folder itself, so the failure comes from creating the
    // perch, before there is a database to open.
    const auto queued = common::spool_message("r", "a", "hi", blocked);
    ASSERT_FALSE(queued);
    EXPECT_FALSE(queued.error().message.empty());
    EXPECT_FALSE(common::peek_messages("r", blocked));
}

// --- several writers in separate processes ---------------------------------------------------

constexpr int kMessagesPerWriter = 40;

// Runs in a child: waits for the start signal, then queues numbered messages as fast as it can.
TEST(SpoolWorker, DISABLED_QueueNumberedMessages) {
    const auto name = test::worker_setting("VYR_TEST_WORKER");
    const auto go = test::worker_setting("VYR_TEST_GO");
    // Without both settings this is not a child started by the test below, so there is no spool to
    // fill and no signal to wait for.
    if (!name || !go) GTEST_SKIP() << "runs only as a worker process";
    const Path kivery = common::kivery_dir();
    ASSERT_TRUE(test::wait_for_start_signal(*go)) << "no start signal";
    for (int i = 0; i < kMessagesPerWriter; ++i) {
        // The body is the running number, which lets the owner detect gaps, repeats and changes of
        // order for each writer.
        const auto queued = common::spool_message("owner", *name, std::to_string(i), kivery);
        ASSERT_TRUE(queued) << "message " << i << ": " << queued.error().code << " " << queued.error().message;
    }
}

TEST(Spool, ConcurrentWritersLoseNothingWhileTheOwnerTakes) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    const Path go = home.root() / "go";
    const std::vector<std::string> writers = {"w0", "w1", "w2", "w3"};
    const auto children =
        test::start_workers("SpoolWorker", "QueueNumberedMessages", writers, platform::path_to_utf8(go));
    // Every writer opens the new spool file for the first time at the same moment, so they all
    // race for its creation and its switch to write-ahead logging.
    test::spit(go, "");

    // Numbers by sender, in the order in which the takes returned them.
    std::map<std::string, std::vector<int>> seen;
    const auto collect = [&](const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            const auto [sender, body] = common::split_delivery_text(text);
            seen[sender].push_back(std::stoi(body));
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::size_t running = children.size();
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        // The owner waits until the file exists. An earlier take would create the spool itself and
        // spare the writers the race for it.
        if (common::entry_exists(spool_file("owner"))) {
            const auto taken = common::take_ready_messages("owner", kivery);
            ASSERT_TRUE(taken) << taken.error().message;
            collect(*taken);
        }
        // Counted anew in each round: wait_exit(0) does not wait, and a child that has not exited
        // yet adds one. The loop ends when none is left or the deadline passes.
        running = 0;
        for (auto& child : children) running += child->wait_exit(0) ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::expect_workers_succeed(children, writers, 60000);
    // A failed writer is already reported, and the missing numbers it causes would only bury that
    // message.
    if (testing::Test::HasFailure()) return;
    // Rows queued after the loop's last take are still waiting. The writers have exited, so this
    // one take collects the remainder.
    const auto rest = common::take_ready_messages("owner", kivery);
    ASSERT_TRUE(rest) << rest.error().message;
    collect(*rest);

    // Each writer must show exactly 0 to 39 in order. A lost message leaves a gap, a repeated one
    // a double, and a late one breaks the sequence.
    std::vector<int> expected(kMessagesPerWriter);
    for (int i = 0; i < kMessagesPerWriter; ++i) expected[i] = i;
    for (const auto& name : writers) EXPECT_EQ(seen[name], expected) << name;
    // Looking up a name above adds it to the map if it was missing, so a larger size here means a
    // sender that is not among the writers.
    EXPECT_EQ(seen.size(), writers.size());
    // Delivered rows stay in the table, so all 4 * 40 = 160 must still be there.
    EXPECT_EQ(sql_int(spool_file("owner"), "SELECT COUNT(*) FROM messages"),
              static_cast<std::int64_t>(writers.size()) * kMessagesPerWriter);
}

TEST(Spool, ConcurrentThreadsEachWithTheirOwnConnections) {
    test::SandboxHome home;
    const Path kivery = common::kivery_dir();
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // One slot for each thread, written only by that thread and read after the join, so no lock is
    // needed. An empty text means no failure.
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessagesPerWriter && failures[t].empty(); ++i) {
                if (auto queued = common::spool_message("owner", "t" + std::to_string(t), std::to_string(i), kivery);
                    !queued) {
                    failures[t] = queued.error().message;
                }
            }
        });
    }
    std::vector<std::string> taken;
    // These takes overlap with the writing threads but need not empty the spool; what they miss is
    // fetched after the join.
    for (int round = 0; round < 50; ++round) {
        auto some = common::take_ready_messages("owner", kivery);
        EXPECT_TRUE(some) << some.error().message;
        // Leaves the loop, not the test: returning with threads still joinable would end the whole
        // program through std::terminate. That is also why the check above is an EXPECT.
        if (!some) break;
        taken.insert(taken.end(), some->begin(), some->end());
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    auto rest = common::take_ready_messages("owner", kivery);
    ASSERT_TRUE(rest);
    taken.insert(taken.end(), rest->begin(), rest->end());
    // Each text is unique, such as "__REPLY_TO__:t2\n17", so after sorting a message handed out
    // twice stands next to its copy. The total of 160 then rules out a loss.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a message was handed out twice";
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kMessagesPerWriter));
}

}  // namespace
}  // namespace vyr
