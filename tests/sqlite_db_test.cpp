/*
 * Checks how a connection behaves once keep_statements has been called on it: whether statements
 * prepared again from the same text start fresh, let go of the file and survive an error. Each
 * test opens a new database in its own temporary folder through open_kept, makes its table, then
 * drives it through insert and texts_from. Both helpers prepare the same text on each call and
 * drop the statement on return, so repeated calls are what exercises the keeping.
 */
#include "common/sqlite_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace vyr {
namespace {

using common::SqliteDb;

class KeptStatements : public ::testing::Test {
protected:
    test::TempDir dir;
    common::Path file = dir.path() / "kept.db";

    SqliteDb open_kept() {
        auto db = common::open_database(file);
        EXPECT_TRUE(db) << db.error().message;
        common::keep_statements(*db);
        return std::move(*db);
    }

    // ASSERT macros return from this function only, so after a failure here the calling test runs
    // on with the row missing.
    static void insert(const SqliteDb& db, std::int64_t n, const std::string& text) {
        auto statement = common::prepare(db, "INSERT INTO t (n, text) VALUES (?1, ?2)");
        ASSERT_TRUE(statement) << statement.error().message;
        ASSERT_TRUE(common::bind_int64(*statement, 1, n));
        ASSERT_TRUE(common::bind_text(*statement, 2, text));
        auto done = common::run_to_end(*statement);
        ASSERT_TRUE(done) << done.error().message;
    }

    // The loop ends on a failed step just as it does after the last row, so an error shows up as a
    // short list in the caller's comparison. A column that can't be read becomes "?".
    static std::vector<std::string> texts_from(const SqliteDb& db, std::int64_t from) {
        std::vector<std::string> texts;
        auto statement = common::prepare(db, "SELECT text FROM t WHERE n >= ?1 ORDER BY n");
        EXPECT_TRUE(statement);
        if (!statement) return texts;
        EXPECT_TRUE(common::bind_int64(*statement, 1, from));
        while (common::step(*statement).value_or(false)) texts.push_back(common::column_text(*statement, 0).value_or("?"));
        return texts;
    }
};

TEST_F(KeptStatements, EachUseHasItsOwnBindingsAndRows) {
    SqliteDb db = open_kept();
    ASSERT_TRUE(common::execute(db, "CREATE TABLE t (n INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
    for (int n = 1; n <= 4; ++n) insert(db, n, "row " + std::to_string(n));
    EXPECT_EQ(texts_from(db, 3), (std::vector<std::string>{"row 3", "row 4"}));
    // The same text again with a lower bound: a binding left at 3 would lose "row 2", and a cursor
    // not rewound would lose rows as well.
    EXPECT_EQ(texts_from(db, 2), (std::vector<std::string>{"row 2", "row 3", "row 4"}));

    // The same text prepared while a statement of it is still out: a second statement, its
    // rows its own.
    auto outer = common::prepare(db, "SELECT text FROM t WHERE n >= ?1 ORDER BY n");
    ASSERT_TRUE(outer);
    ASSERT_TRUE(common::bind_int64(*outer, 1, 1));
    ASSERT_TRUE(common::step(*outer).value_or(false));
    EXPECT_EQ(texts_from(db, 4), (std::vector<std::string>{"row 4"}));
    // The inner read has run to its end by now. Had it shared the outer statement, this would no
    // longer be "row 1", and the next step would not reach "row 2".
    EXPECT_EQ(common::column_text(*outer, 0), "row 1");
    ASSERT_TRUE(common::step(*outer).value_or(false));
    EXPECT_EQ(common::column_text(*outer, 0), "row 2");
}

TEST_F(KeptStatements, AStatementLeftMidwayEndsItsReadOfTheFile) {
    SqliteDb db = open_kept();
    ASSERT_TRUE(common::execute(db, "CREATE TABLE t (n INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
    for (int n = 1; n <= 3; ++n) insert(db, n, "row " + std::to_string(n));
    {
        auto select = common::prepare(db, "SELECT text FROM t WHERE n >= ?1 ORDER BY n");
        ASSERT_TRUE(select);
        ASSERT_TRUE(common::bind_int64(*select, 1, 1));
        ASSERT_TRUE(common::step(*select).value_or(false));  // two rows left unread
    }
    // A full copy of the log into the file, which waits for no reader only when none is left.
    auto other = common::open_database(file);
    ASSERT_TRUE(other);
    // Written through the second connection so that the log holds something newer than the read
    // that was left midway.
    insert(*other, 9, "from another connection");
    auto checkpoint = common::prepare(*other, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint);
    ASSERT_TRUE(common::step(*checkpoint).value_or(false));
    EXPECT_EQ(common::column_int64(*checkpoint, 0), 0) << "the checkpoint was held up by a reader";
    EXPECT_EQ(texts_from(db, 9), (std::vector<std::string>{"from another connection"}));
}

TEST_F(KeptStatements, AFailedStepLeavesTheStatementFitForTheNextUse) {
    SqliteDb db = open_kept();
    ASSERT_TRUE(common::execute(db, "CREATE TABLE t (n INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
    insert(db, 1, "first");
    auto twice = common::prepare(db, "INSERT INTO t (n, text) VALUES (?1, ?2)");
    ASSERT_TRUE(twice);
    ASSERT_TRUE(common::bind_int64(*twice, 1, 1));
    ASSERT_TRUE(common::bind_text(*twice, 2, "again"));
    EXPECT_FALSE(common::run_to_end(*twice)) << "the key is taken";
    twice = common::prepare(db, "SELECT 1");  // gives the failed one back
    // Same text as the insert that failed, now with 2 and "second": an error or a binding carried
    // over from the failed use would make this one fail too.
    insert(db, 2, "second");
    EXPECT_EQ(texts_from(db, 1), (std::vector<std::string>{"first", "second"}));
}

TEST_F(KeptStatements, ATextOfSeveralStatementsRunsThemAll) {
    SqliteDb db = open_kept();
    const char* schema = "CREATE TABLE t (n INTEGER PRIMARY KEY, text TEXT NOT NULL); CREATE TABLE u (x); INSERT INTO u VALUES (7);";
    ASSERT_TRUE(common::execute(db, schema));
    auto read = common::prepare(db, "SELECT x FROM u");
    ASSERT_TRUE(read);
    ASSERT_TRUE(common::step(*read).value_or(false));
    EXPECT_EQ(common::column_int64(*read, 0), 7);
    // Transactions through kept statements: a rolled-back insert leaves nothing.
    ASSERT_TRUE(common::execute(db, "BEGIN IMMEDIATE"));
    insert(db, 5, "rolled back");
    ASSERT_TRUE(common::execute(db, "ROLLBACK"));
    // Repeats the text of the first BEGIN. It would fail if the ROLLBACK had not really ended the
    // first transaction, since SQLite does not nest them.
    ASSERT_TRUE(common::execute(db, "BEGIN IMMEDIATE"));
    insert(db, 6, "kept");
    ASSERT_TRUE(common::execute(db, "COMMIT"));
    // Reads from 0, so row 5 would be listed as well if it had outlived the rollback.
    EXPECT_EQ(texts_from(db, 0), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace vyr
