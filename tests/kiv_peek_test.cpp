// `kiv peek`: an agent's undelivered messages, run as a real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "common/clock.h"
#include "common/human_time.h"
#include "common/kivery.h"
#include "common/spool.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

// Runs kiv peek against a spool filled beforehand, through the common library or by plain SQL
// where a fixed time, a deferred mark or an empty sender is needed. Taking the messages afterwards
// through the library shows that peek removed none. Further tests meet a spool locked by a writer,
// files that are no database, ids that cannot be folder names and a home named like a URI. Where
// the home must stay absent, this helper points VYR_HOME at a folder that has not been made.
KivOptions in_home(const fs::path& home) {
    return KivOptions{{{"VYR_HOME", platform::path_to_utf8(home)}}, std::nullopt, "", std::nullopt};
}

// The header time of a message: local ISO 8601 and how long ago, as of the moment of the run.
std::string shown_at(std::int64_t unix_seconds, std::int64_t now) {
    // The caller passes now, because the second part depends on when kiv read the clock; a test
    // can build the text for a moment before the run and for one after it.
    return common::local_iso_time(unix_seconds) + " (" + common::relative_time(unix_seconds, now) + ")";
}

TEST(KivPeek, AnUnknownAgentIsSaidAndNothingIsCreated) {
    SandboxHome home;
    const auto r = run_kiv({"peek", "fresh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: no agent fresh in this home (kiv agents lists them)\n");
    // A folder under kivery is enough for kiv agents to list an id, so a peek that made one would
    // turn a typing error into an agent.
    EXPECT_FALSE(fs::exists(common::resolve_home_root() / "kivery" / "fresh"));
}

// A take or a sender may hold the spool's write lock for a while; looking needs no lock and
// shows what was committed before.
TEST(KivPeek, AWriterHoldingTheSpoolDoesNotHoldThePeekUp) {
    SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    // Committed before the lock is taken, so the peek has something it must show.
    ASSERT_TRUE(common::spool_message("a", "alice", "committed", kivery));
    auto writer = common::open_spool("a", kivery);
    ASSERT_TRUE(writer);
    // BEGIN IMMEDIATE takes the write lock at once, and the transaction stays open during the
    // peek. Bob's row is uncommitted all that time and must stay invisible to another connection.
    ASSERT_TRUE(common::execute(*writer, "BEGIN IMMEDIATE; INSERT INTO messages (from_id, body, created_at) "
                                         "VALUES ('bob', 'not yet', 0)"));

    // The steady clock is not moved when the wall clock is set, so the difference is the real
    // duration.
    const auto started = std::chrono::steady_clock::now();
    const auto r = run_kiv({"peek", "a", "--json"});
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("committed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not yet"), std::string::npos) << r.out;
    // The writer's lock would have held an opener for its whole 5 s busy time-out.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    // Comes after the checks on purpose: an earlier commit would release the lock and make bob's
    // row visible. Its success also shows that the reader left the writer's transaction intact.
    ASSERT_TRUE(common::execute(*writer, "COMMIT"));
}

TEST(KivPeek, ShowsUndeliveredMessagesOldestFirstAndTakesNothing) {
    SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    const fs::path spool = kivery / "a" / "spool.db";
    ASSERT_TRUE(common::spool_message("a", "gone", "already delivered", kivery));
    // Uses up row 1, so the messages below start at #2. The printed number is the row's key, not a
    // position in the list.
    ASSERT_TRUE(common::take_all_messages("a", kivery));
    // The rows cover a plain message, an empty sender with a line feed in the body, and a deferred
    // message. The last one has the lowest time, 0, and is still expected last: oldest first
    // follows the order of insertion, not created_at.
    sql_exec(spool, "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'hi', 1767651787);"
                    "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two\nlines', 1783000000);"
                    "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('bob', 'held', 0, 1);");

    // An empty sender shows as a dash, a line feed in a body is printed as it is, and an empty
    // line closes each message. The deferred message carries no special mark.
    const auto expected = [](std::int64_t now) {
        return "#2 from alice at " + shown_at(1767651787, now) + "\nhi\n\n" + "#3 from - at " +
               shown_at(1783000000, now) + "\ntwo\nlines\n\n" + "#4 from bob at " + shown_at(0, now) + "\nheld\n\n";
    };
    const auto before = common::unix_seconds_now();
    const auto r = run_kiv({"peek", "a"});
    const auto after = common::unix_seconds_now();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The relative times count whole days, which change only if a day turns during the run.
    EXPECT_TRUE(r.out == expected(before) || r.out == expected(after)) << r.out << "\nnot\n" << expected(before);

    // All three come back, the deferred one included, so the peek had left them in place. This
    // take also empties the spool for the last check.
    const auto still_there = common::take_all_messages("a", kivery);
    ASSERT_TRUE(still_there);
    EXPECT_EQ(still_there->size(), 3u);
    EXPECT_EQ(run_kiv({"peek", "a"}).out, "");
}

TEST(KivPeek, TheTimeIsLocalIsoWithItsOffsetAndHowLongAgo) {
    SandboxHome home;
    ASSERT_TRUE(common::spool_message("a", "b", "x", common::kivery_dir()));
    const auto r = run_kiv({"peek", "a"});
    EXPECT_EQ(r.status, 0);
    // The match covers the whole output. The offset must be written in digits, so a Z for UTC
    // would fail, and the age may be some seconds because spooling and peeking are separate steps.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(R"(#1 from b at \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2} \((now|\d+s ago)\)\nx\n\n)")))
        << r.out;
}

TEST(KivPeek, JsonForScripts) {
    SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    // This call is here to create the spool, so that the agent is known and the table exists for
    // the SQL below. The assertion asks for an answer, not for a count above zero.
    ASSERT_TRUE(common::count_ready_messages("a", kivery));
    EXPECT_EQ(run_kiv({"peek", "a", "--json"}).out, "[]\n");
    // Rows inserted this way carry no message id, which the JSON gives as null.
    sql_exec(kivery / "a" / "spool.db",
             "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'hi \"there\"', 1767651787);"
             "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('', 'two\nlines', 0, 1);");
    const auto r = run_kiv({"peek", "a", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared byte for byte, so field order and indentation count too. The empty sender stays an
    // empty string here, where the text form prints a dash, and created repeats created_time.
    EXPECT_EQ(r.out, "[\n"
                     "  {\n"
                     "    \"id\": 1,\n"
                     "    \"message\": null,\n"
                     "    \"from\": \"alice\",\n"
                     "    \"body\": \"hi \\\"there\\\"\",\n"
                     "    \"created_at\": 1767651787,\n"
                     "    \"created_time\": \"" + common::local_iso_time(1767651787) + "\",\n"
                     "    \"created\": \"" + common::local_iso_time(1767651787) + "\"\n"
                     "  },\n"
                     "  {\n"
                     "    \"id\": 2,\n"
                     "    \"message\": null,\n"
                     "    \"from\": \"\",\n"
                     "    \"body\": \"two\\nlines\",\n"
                     "    \"created_at\": 0,\n"
                     "    \"created_time\": \"" + common::local_iso_time(0) + "\",\n"
                     "    \"created\": \"" + common::local_iso_time(0) + "\"\n"
                     "  }\n"
                     "]\n");
    EXPECT_EQ(common::take_all_messages("a", kivery)->size(), 2u) << "peek took nothing";
}

// SQLite would read a database name that starts with "file:" as a URI and decode it.
TEST(KivPeek, AHomeNamedLikeAUriIsStillAPlainFolder) {
    TempDir dir;
    // In a URI %41 stands for A, so a decoded name would lead to hA and a plain one to file:h%41.
    // The name is relative, and both are looked for below the temporary folder.
    KivOptions options{{{"VYR_HOME", "file:h%41"}}, dir.path(), "", std::nullopt};
    const auto sent = run_kiv({"send", "a", "hi", "--new-agent"}, options);
    // Only this one failure skips the test; any other goes on to the assertion below.
    if (sent.status == 1 && sent.err.starts_with("Failed to create VYR_HOME directory")) {
        GTEST_SKIP() << "this file system has no folder names with a colon";
    }
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto r = run_kiv({"peek", "a"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nhi\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file:h%41" / "kivery" / "a" / "spool.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "hA"));
}

TEST(KivPeek, UsageErrorsAndBadIds) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // No id, one id too many, and --all, which peek does not take.
    for (const auto& args : std::vector<std::vector<std::string>>{{"peek"}, {"peek", "a", "b"}, {"peek", "a", "--all"}}) {
        const auto r = run_kiv(args, in_home(home));
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
    // An id becomes a folder name, so an empty id, the dot names, both kinds of slash and a line
    // feed are refused, the backslash on POSIX as well.
    for (const std::string id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "new\nline"}) {
        const auto r = run_kiv({"peek", id}, in_home(home));
        EXPECT_EQ(r.status, 2) << id;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("kiv: invalid agent id")) << r.err;
        // The id with a line feed in it must not break the message into two lines.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // None of the nine refused runs got as far as creating the home.
    EXPECT_FALSE(fs::exists(home));
}

TEST(KivPeek, SpoolErrorsAreOneLineAndStatusOne) {
    struct Case {
        std::string name;
        std::string relative_path;  // under kivery
        std::string bytes;
    };
    std::string garbage;
    // Gives the same bytes on every run, beginning 5, 136, 11 (2 * 131 + 5 = 267, less 256). They
    // do not start with the header of an SQLite file.
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 5) % 256);
    const std::vector<Case> cases = {
        {"a plain file where the perch belongs", "a", "just a file"},
        {"a spool full of garbage", "a/spool.db", garbage},
    };
    for (const auto& c : cases) {
        SandboxHome home;
        const fs::path file = common::kivery_dir() / platform::path_from_utf8(c.relative_path);
        spit(file, c.bytes);
        const auto r = run_kiv({"peek", "a"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(r.err.starts_with("kiv: cannot read the spool of a: ")) << c.name << ": " << r.err;
        // The fixed words and the line feed alone would be too short: a reason has to follow the
        // colon.
        EXPECT_GT(r.err.size(), std::string("kiv: cannot read the spool of a: \n").size()) << c.name;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << c.name;
        // The damaged file must stay as it was found, not be replaced by a new spool.
        EXPECT_EQ(slurp(file), c.bytes) << c.name;
        // In the first case a is a plain file and nothing can lie below it, so this check has its
        // weight in the second.
        EXPECT_FALSE(fs::exists(common::kivery_dir() / "a" / ".has-messages")) << c.name;
    }
}

}  // namespace
}  // namespace vyr::test
