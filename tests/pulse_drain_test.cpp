// Firing due pulses into the spool and draining them from the cache and the pulse file.
#include <gtest/gtest.h>

#include <thread>

#include "common/clock.h"
#include "common/send.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/as_nobody.h"
#include "support/sandbox.h"

namespace vyr::kiv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Drives drain_due_into_cache and fire_pulse against a throwaway home and checks the places a
// pulse can be: the caller's cache, the pulse file and the agent's spool. A typical drain test
// writes the file, takes a cache from it, sometimes changes the file behind the cache's back,
// drains, and compares the results. The file decides what fires and the cache is brought in line
// with it, while a pulse leaves the file only when its row is in the spool. The helpers here read
// rows back, check the text of a body and plant rows as if an earlier drain had written them.
// Cases that share one home clear the kivery folder first, because leftover rows change both the
// counts and what a drain fires.
std::vector<std::string> spooled_bodies(const std::string& id) {
    // A failed peek gives an empty list, just like a spool without rows, so tests that expect rows
    // assert the count before they index.
    const auto rows = common::peek_messages(id, common::kivery_dir());
    std::vector<std::string> bodies;
    if (rows) {
        for (const auto& row : *rows) {
            // A pulse is spooled with the agent itself as sender, so the row's from_id equals the
            // owner of the spool.
            EXPECT_EQ(row.from_id, id);
            bodies.push_back(row.body);
        }
    }
    return bodies;
}

// "TIMED PULSE (target=<iso>; fired=<iso>): <message>" with the fire time near now.
void expect_pulse_body(const std::string& body, std::int64_t epoch, const std::string& message) {
    const std::string head = "TIMED PULSE (target=" + common::local_iso_time(epoch) + "; fired=";
    // This must stop the helper: substr below throws when head is longer than the body.
    ASSERT_TRUE(body.starts_with(head)) << body;
    EXPECT_TRUE(body.ends_with("): " + message)) << body;
    // Cuts by length from both ends instead of searching for a separator, so a message that itself
    // contains "): " cannot confuse it. The 3 is the length of "): "; for the message hi, the tail
    // taken off is 2 + 3 = 5 characters.
    const std::string fired = body.substr(head.size(), body.size() - head.size() - message.size() - 3);
    const auto now = now_secs();
    // The second may turn between firing and this check, so now - 1 passes too. Call the helper
    // soon after the drain, since a fire time two seconds old fails.
    EXPECT_TRUE(fired == common::local_iso_time(now) || fired == common::local_iso_time(now - 1)) << fired;
}

TEST(NextEpoch, SmallestPendingEpoch) {
    const auto now = now_secs();
    // The entry at now - 5 is skipped as already due, and now + 10 wins over now + 30 although it
    // comes later in the list.
    EXPECT_EQ(next_epoch({{"a", now - 5}, {"b", now + 30}, {"c", now + 10}}), now + 10);
    // An epoch equal to now counts as due, not pending, which agrees with the "equal to now is
    // due" case of the drain below.
    EXPECT_EQ(next_epoch({{"a", now - 5}, {"b", now}}), std::nullopt);
    EXPECT_EQ(next_epoch({}), std::nullopt);
}

TEST(Drain, FiresDueEntriesAndRewritesTheFileOnce) {
    test::SandboxHome home;
    const auto now = now_secs();
    const Path path = pulse_file_path("a");
    struct Case {
        const char* what;
        // Goes into the pulse file and also serves as the starting cache, so the two agree before
        // the drain.
        std::vector<PulseEntry> cache;
        std::vector<PulseEntry> left;
        std::vector<std::string> fired;
        // Exact text of the file after the drain; an emptied file holds "[]" and is not deleted.
        std::string file;
    };
    // In the last case the target at now - 2 is listed before the one at -7, and they spool in
    // that order: firing follows the list, not the epochs. A negative epoch is simply long past.
    const Case cases[] = {
        {"due and pending", {{"past", now - 5}, {"future", now + 100}}, {{"future", now + 100}}, {"past"},
         render_pulse_file({{"future", now + 100}})},
        {"equal to now is due", {{"now", now}}, {}, {"now"}, "[]"},
        {"two due fire in order", {{"one", now - 2}, {"two", -7}}, {}, {"one", "two"}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of the previous case would add to the count taken from the spool.
        fs::remove_all(common::kivery_dir());
        write_pulse_file(path, c.cache);
        auto cache = c.cache;
        drain_due_into_cache(cache, "a", path);
        EXPECT_EQ(cache, c.left);
        EXPECT_EQ(slurp(path), c.file);
        const auto bodies = spooled_bodies("a");
        ASSERT_EQ(bodies.size(), c.fired.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // The epoch is looked up by message, so messages within a case must be distinct and
            // each fired one must occur in its cache.
            const auto& fired = *std::find_if(c.cache.begin(), c.cache.end(),
                                              [&](const PulseEntry& e) { return e.message == c.fired[i]; });
            expect_pulse_body(bodies[i], fired.epoch, fired.message);
        }
    }
}

TEST(Drain, NothingDueLeavesTheFileUntouched) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    const std::vector<PulseEntry> pending{{"later", now_secs() + 100}};
    write_pulse_file(path, pending);
    const auto before = platform::modification_time(path);
    // Gives a needless rewrite time to show as a different time stamp; straight after the first
    // write both could carry the same one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cache = pending;
    drain_due_into_cache(cache, "a", path);
    EXPECT_EQ(cache, pending);
    EXPECT_EQ(platform::modification_time(path), before);
    // An empty cache has nothing due, so the drain leaves the file alone even though it still
    // holds an entry the cache lacks.
    std::vector<PulseEntry> empty;
    drain_due_into_cache(empty, "a", path);
    EXPECT_EQ(platform::modification_time(path), before);
    EXPECT_TRUE(spooled_bodies("a").empty());
}

TEST(Drain, PulseAddedByAnotherWriterSurvivesTheRewrite) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    const auto now = now_secs();
    ASSERT_TRUE(add_pulse("a", now - 1, "due"));
    auto cache = load_pulse_file(path).first;
    // Another writer adds two pulses after the cache was loaded, one a duplicate of a cached entry:
    // both are in the file when the drain reads it, so the pending one stays and the due one fires.
    ASSERT_TRUE(add_pulse("a", now + 50, "added"));
    ASSERT_TRUE(add_pulse("a", now - 1, "due"));
    drain_due_into_cache(cache, "a", path);
    // The 2 belongs to the second of the three additions. It has to stay 2 once the entry is alone
    // in the file, so a rewrite must not renumber what it keeps.
    const std::vector<PulseEntry> expected{{"added", now + 50, 2}};
    EXPECT_EQ(cache, expected);
    EXPECT_EQ(load_pulse_file(path).first, expected);
    const auto bodies = spooled_bodies("a");
    // The cache knew one due pulse but the file held two equal ones. Equal entries are separate
    // pulses, so both fire.
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) expect_pulse_body(body, now - 1, "due");
}

TEST(Drain, PulseRemovedByAnotherWriterStaysRemoved) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    const auto now = now_secs();
    ASSERT_TRUE(add_pulse("a", now - 1, "due"));
    ASSERT_TRUE(add_pulse("a", now + 50, "cancelled"));
    auto cache = load_pulse_file(path).first;
    const auto removed = remove_pulses("a", [](const PulseEntry& e) { return e.message == "cancelled"; });
    ASSERT_EQ(removed, 1u);
    // The cache still lists the cancelled pulse here. Writing back the cache minus its due entries
    // would bring that pulse to life again, so the drain has to start from the file's present
    // content.
    drain_due_into_cache(cache, "a", path);
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(slurp(path), "[]");
}

TEST(Drain, ReturnsTheTimeOfItsOwnRewriteSoTheNextAdditionShows) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    // Time stamps are coarse: an addition right after the rewrite often shares its time. Many
    // rounds make sure that case is met.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(add_pulse("a", now_secs() - 1, "due"));
        auto cache = load_pulse_file(path).first;
        // A loop that remembers this time can take any other time on the file as a change by
        // someone else.
        const auto own = drain_due_into_cache(cache, "a", path).mtime;
        ASSERT_TRUE(own);
        EXPECT_EQ(platform::modification_time(path), own);
        ASSERT_TRUE(add_pulse("a", now_secs() + 100, "later" + std::to_string(round)));
        // If the addition kept the time of the rewrite, a loop comparing times would take the file
        // as already seen and miss the new pulse.
        EXPECT_NE(platform::modification_time(path), own);
        // Empties the file so that the next round again starts with a single due pulse.
        ASSERT_TRUE(remove_pulses("a", [](const PulseEntry&) { return true; }));
    }
    std::vector<PulseEntry> pending{{"later", now_secs() + 100}};
    EXPECT_FALSE(drain_due_into_cache(pending, "a", path).drained) << "nothing due, nothing read";
}

TEST(Drain, RacingWriterProcessLosesNothing) {
    test::AgentHome home;
    const Path path = pulse_file_path("race");
    const auto now = now_secs();
    // A second process keeps adding pending pulses while this one drains due ones.
    constexpr int kAdds = 15;
    std::thread writer([&] {
        for (int i = 0; i < kAdds; ++i) {
            // Targets lie at least 1000 seconds ahead, so none falls due during the test and each
            // must still be in the file at the end.
            const auto r = test::run_kiv({"pulse", "add", "race", "--at", std::to_string(now + 1000 + i),
                                          "w" + std::to_string(i)}, home.options());
            EXPECT_EQ(r.status, 0) << r.err;
        }
    });
    // This process plays the poll loop: it loads its cache, a pulse falls due, the drain rewrites.
    for (int round = 0; round < 400; ++round) {
        ASSERT_TRUE(add_pulse("race", now - 1, "mine" + std::to_string(round)));
        auto cache = load_pulse_file(path).first;
        drain_due_into_cache(cache, "race", path);
        // The drain takes the due "mine" entries out, so what stays in the cache are the writer's
        // pulses. Reaching 15 means that all additions have been seen; otherwise the loop ends
        // after 400 rounds.
        if (cache.size() >= kAdds) break;
    }
    // The final load must wait for the writer, since the loop above can run out of rounds before
    // the last addition.
    writer.join();
    const auto final_entries = load_pulse_file(path).first;
    for (int i = 0; i < kAdds; ++i) {
        const bool present = std::any_of(final_entries.begin(), final_entries.end(),
                                         [&](const PulseEntry& e) { return e.message == "w" + std::to_string(i); });
        EXPECT_TRUE(present) << "w" << i << " lost";
    }
}

TEST(Drain, SpoolThatRejectsWritesKeepsThePulsesUntilItWorks) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    // A folder where the spool file belongs: every spool open fails.
    fs::create_directories(common::perch_dir("a") / "spool.db");
    const std::vector<PulseEntry> due{{"x", 1}, {"y", 2}, {"later", now_secs() + 100}};
    write_pulse_file(path, due);
    const std::string before = slurp(path);
    auto cache = due;
    testing::internal::CaptureStderr();
    const auto failed = drain_due_into_cache(cache, "a", path);
    const std::string err = testing::internal::GetCapturedStderr();
    // fired counts the due pulses that were tried, even when the write failed, and held_back those
    // that must stay. Two due pulses give 2 and 2 here, and the third entry is not due and is in
    // neither count.
    EXPECT_EQ(failed.fired, 2u);
    EXPECT_EQ(failed.held_back, 2u);
    EXPECT_EQ(cache, due);
    EXPECT_EQ(slurp(path), before) << "a pulse leaves its file only once its row is in the spool";
    EXPECT_EQ(test::count_of(err, "[FIRE-ERROR] spool write failed for a: "), 2u) << err;
    // Together with the count above this allows one line per failed pulse and no other output.
    EXPECT_EQ(test::count_of(err, "\n"), 2u) << err;

    fs::remove_all(common::perch_dir("a") / "spool.db");
    // The same cache is used again without a reload, as a loop would on its next try.
    const auto worked = drain_due_into_cache(cache, "a", path);
    EXPECT_EQ(worked.spooled, 2u);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{due[2]}));
    EXPECT_EQ(load_pulse_file(path).first, cache);
    const auto bodies = spooled_bodies("a");
    ASSERT_EQ(bodies.size(), 2u);
    expect_pulse_body(bodies[0], 1, "x");
    expect_pulse_body(bodies[1], 2, "y");
}

// A row as fire_pulse writes it into the spool of `id`, from the sender, created at the given second.
void plant_pulse_row(const std::string& id, const std::string& sender, const PulseEntry& entry, std::int64_t created_at) {
    const std::string fired = common::local_iso_time(now_secs());
    auto db = common::open_spool(id, common::kivery_dir());
    ASSERT_TRUE(db);
    auto statement = common::prepare(*db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
    ASSERT_TRUE(statement);
    // The text must keep the layout of fire_pulse, because the drain compares target and message
    // with it to recognise a pulse that was already spooled.
    const std::string body = "TIMED PULSE (target=" + common::local_iso_time(entry.epoch) + "; fired=" + fired + "): " + entry.message;
    ASSERT_TRUE(common::bind_text(*statement, 1, sender));
    ASSERT_TRUE(common::bind_text(*statement, 2, body));
    ASSERT_TRUE(common::bind_int64(*statement, 3, created_at));
    ASSERT_TRUE(common::run_to_end(*statement));
}

TEST(Drain, RowCommittedBeforeACrashKeepsItsEntryFromFiringAgain) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    const auto now = now_secs();
    // The quotes and the "): " inside the message would upset SQL pasted together from text, or a
    // search for the end of the fire time.
    const PulseEntry due{"it's'; DROP TABLE messages; --): x", now - 3};
    struct Row {
        PulseEntry entry;
        std::int64_t age;  // seconds before the pulse file's last write
        std::string sender = "a";
    };
    struct Case {
        const char* what;
        std::vector<PulseEntry> file;
        std::vector<Row> rows;
        std::size_t fired;
    };
    // A row vouches for an entry only if sender, target and message agree and it is not older than
    // the file's last write. Each row covers one entry: two twins with one row leave one to fire,
    // with two rows none.
    const Case cases[] = {
        {"its row is there", {due}, {{due, 0}}, 0},
        {"one row for two twins fires one", {due, due}, {{due, 0}}, 1},
        {"two rows for two twins fire none", {due, due}, {{due, 0}, {due, 0}}, 0},
        {"a row from before the file's last write is another firing", {due}, {{due, 5}}, 1},
        {"another message", {due}, {{{"other", due.epoch}, 0}}, 1},
        {"another target", {due}, {{{due.message, due.epoch - 1}, 0}}, 1},
        {"another sender", {due}, {{due, 0, "b"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(common::kivery_dir());
        write_pulse_file(path, c.file);
        // Rows carry whole seconds, so the file's nanosecond time is cut to seconds. Age 0 then
        // means the same second as the write and still counts, while age 5 belongs to an earlier
        // firing.
        const std::int64_t written = platform::modification_time(path)->modified_ns / 1'000'000'000;
        for (const auto& row : c.rows) plant_pulse_row("a", row.sender, row.entry, written - row.age);
        auto cache = c.file;
        const auto drain = drain_due_into_cache(cache, "a", path);
        EXPECT_EQ(drain.fired, c.fired);
        // An entry either fires now or is covered by a row. For two twins and one row that is 2 -
        // 1 = 1 already spooled.
        EXPECT_EQ(drain.already_spooled, c.file.size() - c.fired);
        EXPECT_TRUE(cache.empty());
        EXPECT_EQ(slurp(path), "[]");
        const auto rows = common::peek_messages("a", common::kivery_dir());
        ASSERT_TRUE(rows);
        // A covered entry adds no row: one planted row and one firing make 2, while two planted
        // rows and no firing stay 2.
        EXPECT_EQ(rows->size(), c.rows.size() + c.fired);
    }
}

TEST(Drain, FiresOnlyWhatTheFileStillHolds) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    const auto now = now_secs();
    ASSERT_TRUE(add_pulse("a", now - 1, "cancelled"));
    ASSERT_TRUE(add_pulse("a", now - 1, "kept"));
    auto cache = load_pulse_file(path).first;
    // A cancel between the loop's load and its drain.
    ASSERT_EQ(remove_pulses("a", [](const PulseEntry& e) { return e.message == "cancelled"; }), 1u);
    // The cache still holds both due pulses, so firing straight from it would send the cancelled
    // one.
    drain_due_into_cache(cache, "a", path);
    const auto bodies = spooled_bodies("a");
    ASSERT_EQ(bodies.size(), 1u);
    expect_pulse_body(bodies[0], now - 1, "kept");
    EXPECT_EQ(slurp(path), "[]");
}

TEST(Drain, FileThatDoesNotParseFiresNothingAndStays) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    // The comma before the closing bracket makes the JSON invalid although the element itself is
    // well formed.
    const std::string broken = "[{\"epoch\": 1, \"message\": \"x\"},]";
    spit(path, broken);
    std::vector<PulseEntry> cache{{"x", 1}};  // what the loop held before someone broke the file
    // The cached pulse is due, but without a readable file the drain cannot tell whether it still
    // stands, so it fires nothing and reports the problem.
    const auto drain = drain_due_into_cache(cache, "a", path);
    EXPECT_FALSE(drain.drained);
    ASSERT_TRUE(drain.problem);
    EXPECT_EQ(drain.problem->code, kPulseFileUnparsable);
    EXPECT_EQ(slurp(path), broken);
    EXPECT_TRUE(spooled_bodies("a").empty());
}

// Runs as nobody in a home whose kivery and pulses folders it may not search.
TEST(UnreachableFoldersWorker, DISABLED_FireSendAndAdd) {
    // Prints the one error line that the parent test expects at the start of stderr. The calls
    // after it must print nothing there, as the parent counts a single line.
    fire_pulse({"hi", 0}, "a");
    EXPECT_EQ(common::deliver_to_agent("a", "b", "x"), common::SendOutcome::lost);
    EXPECT_FALSE(common::peek_messages("a", common::kivery_dir()));
    const auto start = std::chrono::steady_clock::now();
    // The refusal has to come back as an error at once and not be retried like a lock held by
    // someone else.
    const auto added = add_pulse("a", 1, "x");
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message.find("Permission denied"), std::string::npos) << added.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "a refusal is no lock to wait for";
}

TEST(FirePulse, SpoolFolderThatCannotBeMadeIsAFireErrorNotAPanic) {
    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    test::TempDir dir;
    const Path home = dir.path() / "home";
    fs::create_directories(home / "kivery");
    fs::create_directories(home / "pulses");
    // The worker's user needs search permission on the outer folder to reach the home at all;
    // otherwise the failure would come from the wrong folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    test::give_to_nobody(home);
    fs::permissions(home / "kivery", fs::perms::none);
    fs::permissions(home / "pulses", fs::perms::none);
    // The worker test is disabled by name so that an ordinary run passes over it. VYR_TRACE is
    // cleared because trace lines would spoil the check for a single error line.
    auto worker = test::start_worker_as_nobody("UnreachableFoldersWorker", "FireSendAndAdd",
                                               {{"VYR_HOME", platform::path_to_utf8(home)}, {"VYR_TRACE", std::nullopt}});
    ASSERT_EQ(worker->wait_exit(60000), 0) << worker->out() << worker->err();
    EXPECT_TRUE(worker->err().starts_with("[FIRE-ERROR] spool write failed for a: ")) << worker->err();
    EXPECT_NE(worker->err().find("Permission denied"), std::string::npos) << worker->err();
    EXPECT_EQ(test::count_of(worker->err(), "\n"), 1u) << worker->err();
}

TEST(FirePulse, TraceLinesFollowTheSwitch) {
    test::SandboxHome home;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        if (on) home.env().set("VYR_TRACE", "1");
        else home.env().unset("VYR_TRACE");
        testing::internal::CaptureStderr();
        fire_pulse({"hi", 0}, "a");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string expected = on ? "[FIRE] epoch=0 target=" + common::local_iso_time(0) + " message=hi\n"
                                          "[FIRE] spooled to a\n"
                                        : "";
        EXPECT_EQ(err, expected);
    }
    // Both rounds spooled a row, so the switch changes only what is printed, not what is fired.
    const auto bodies = spooled_bodies("a");
    ASSERT_EQ(bodies.size(), 2u);
    expect_pulse_body(bodies[0], 0, "hi");
    EXPECT_TRUE(fs::exists(common::perch_dir("a") / ".has-messages"));
}

TEST(FirePulse, MessageIsAppendedVerbatimAndFutureTargetsRender) {
    test::SandboxHome home;
    const auto future = now_secs() + 3600;
    fire_pulse({"a): b\nc;d)", future}, "a");
    // The smallest 64-bit second lies far beyond the years a calendar structure can hold, so only
    // the fixed start of the body is checked; the firing must still produce a row.
    fire_pulse({"far", std::numeric_limits<std::int64_t>::min()}, "a");
    const auto bodies = spooled_bodies("a");
    ASSERT_EQ(bodies.size(), 2u);
    expect_pulse_body(bodies[0], future, "a): b\nc;d)");
    EXPECT_TRUE(bodies[1].starts_with("TIMED PULSE (target=")) << bodies[1];
}

TEST(FirePulse, EpochZeroInUtc) {
    // The zone is the child's: run a real agent with TZ=UTC so the text is fixed.
    test::AgentHome home;
    ASSERT_TRUE(add_pulse("utc", 0, "hi"));
    const auto r = test::run_kiv({"poll", "utc", "msg", "--force", "--once"}, home.options({{"TZ", "UTC"}}), 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "<EVENT type=\"alarm\" target-time=\"1970-01-01T00:00:00+00:00\" current-time=\"";
    // Skips only if this machine is not on UTC itself and the child printed another zone. On a UTC
    // machine a different text cannot come from an ignored TZ, so it fails below.
    if (common::local_iso_time(0) != "1970-01-01T00:00:00+00:00" && !r.out.starts_with(head)) {
        GTEST_SKIP() << "this platform does not take the zone from TZ: " << r.out;
    }
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_TRUE(r.out.ends_with("+00:00\">hi</EVENT>\n")) << r.out;
}

}  // namespace
}  // namespace vyr::kiv
