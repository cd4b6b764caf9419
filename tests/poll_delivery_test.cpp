// Start-up, message delivery and the spool time-out, through real `kiv poll` processes.
#include <gtest/gtest.h>

#include <thread>

#include "common/perch.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test builds a temporary `AgentHome`, starts real `kiv poll` children in it and compares
// what they print with what they leave in the spool, the info record and the ready files. Messages
// enter by two ways: straight into the spool, before or during the loop, or by a send to the
// listening agent. Tests that act on a running loop first wait until it is listening. Output
// arrives while the child runs, so a test waits for the last expected text before it compares the
// whole.
constexpr int kStartMs = 20000;


// An ASSERT in a helper returns from the helper alone: the failure is recorded, but the calling
// test goes on.
void queue(const std::string& id, const std::string& from, const std::string& body) {
    ASSERT_TRUE(common::spool_message(id, from, body, common::kivery_dir()));
}

// A message written by another writer of the spool, held back from the idle delivery. One insert,
// so a running loop never sees it undeferred.
void queue_deferred(const std::string& id, const std::string& from, const std::string& body) {
    ASSERT_TRUE(common::peek_messages(id, common::kivery_dir()));  // creates the table
    auto db = common::open_database(common::perch_dir(id) / "spool.db");
    // A failed open has to end the helper here, as the next line dereferences the result.
    ASSERT_TRUE(db);
    auto insert = common::prepare(*db, "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                       "VALUES (?1, ?2, ?3, 0, 1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(common::bind_text(*insert, 1, from));
    ASSERT_TRUE(common::bind_text(*insert, 2, body));
    ASSERT_TRUE(common::bind_int64(*insert, 3, common::spool_now()));
    ASSERT_TRUE(common::run_to_end(*insert));
}

// Events keep the order of queueing, while the DRAIN line counts messages but names each sender
// once, sorted: bob, alice, bob gives 3 messages and "alice, bob".
TEST(StartUpDelivery, QueuedMessagesComeFirstWithASortedSenderList) {
    AgentHome home;
    queue("d", "bob", "one");
    queue("d", "alice", "two");
    queue("d", "bob", "three");
    auto agent = home.start_poll("d");
    // Waits for the last of the three events; a look at the output any earlier might find only one
    // or two.
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "three"), kStartMs)) << agent->err();
    EXPECT_EQ(agent->out(), msg_event("bob", "one") + msg_event("alice", "two") + msg_event("bob", "three"));
    ASSERT_TRUE(wait_until_listening("d", kStartMs));
    // The exact match also fixes the order: the READY line, then DRAIN, and nothing else.
    EXPECT_EQ(agent->err(), ready_line("d") + status_text("\u2713", "DRAIN:3 queued messages (senders: alice, bob)"));
}

// One message is delivered without a DRAIN line, so standard error holds the READY line alone. The
// line break in the body becomes `<br>`, which keeps the event on one line.
TEST(StartUpDelivery, SingleMessageHasNoDrainLine) {
    AgentHome home;
    queue("s", "", "solo\nline");
    auto agent = home.start_poll("s");
    ASSERT_TRUE(agent->wait_for_out("</EVENT>", kStartMs));
    ASSERT_TRUE(wait_until_listening("s", kStartMs));
    EXPECT_EQ(agent->out(), msg_event("", "solo<br>line"));
    EXPECT_EQ(agent->err(), ready_line("s"));
}

// With nothing delivered the record keeps the child's own pid as a number; a delivery that ends
// the process puts the text BUSY there, as the next test shows.
TEST(StartUpDelivery, NothingQueuedKeepsTheNumericPid) {
    AgentHome home;
    auto agent = home.start_poll("n");
    ASSERT_TRUE(wait_until_listening("n", kStartMs));
    const auto record = common::read_info_record("n");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, common::PidValue{agent->pid()});
    EXPECT_EQ(agent->out(), "");
}

// With `--once` the process ends after the start-up delivery. The perch stays ready, but there is
// no registry address and no idle mark, so the agent reads as started and busy.
TEST(StartUpDelivery, OnceEndsTheProcessBeforeAnyListener) {
    AgentHome home;
    queue("o", "bob", "hi");
    const auto r = run_kiv({"poll", "o", "msg", "--force", "--once"}, home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, msg_event("bob", "hi"));
    EXPECT_EQ(r.err, ready_line("o"));
    EXPECT_FALSE(common::lookup_address("o", common::kivery_dir()));
    // `PidValue` holds a number or a text; here the text has replaced the number.
    EXPECT_EQ(common::read_info_record("o")->pid, common::PidValue{std::string("BUSY")});
    EXPECT_TRUE(fs::exists(common::ready_path("o")));
    EXPECT_FALSE(common::idle_ready_exists("o"));
}

TEST(ListenerDelivery, IdleAgentWritesQueuedMessagesThenTheNewOne) {
    AgentHome home;
    auto agent = home.start_poll("l", {}, {{"VYR_TRACE", "1"}});
    ASSERT_TRUE(wait_until_listening("l", kStartMs));
    // Deferred rows stay queued through the idle delivery; a listener delivery takes them all.
    queue_deferred("l", "carol", "first");
    queue_deferred("l", "dave", "second");
    // Three more turns give the idle delivery its chance to take the deferred rows; without them
    // the empty output below would prove nothing.
    ASSERT_TRUE(wait_for_more_turns(*agent, 3, 10000)) << agent->err();
    EXPECT_EQ(agent->out(), "");
    ASSERT_EQ(run_kiv({"send", "l", "third", "--from", "bob"}, home.options()).status, 0);
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "third"), 10000)) << agent->err();
    // Queued rows go out first, in the order of insertion, and the message that set off the
    // delivery comes last.
    EXPECT_EQ(agent->out(), msg_event("carol", "first") + msg_event("dave", "second") + msg_event("bob", "third"));
    // The loop opens its listener again after a delivery instead of ending.
    ASSERT_TRUE(wait_until_listening("l", 5000));
}

TEST(ListenerDelivery, BusyAgentQueuesAndTheTimeOutDelivers) {
    AgentHome home;
    // Cuts the spool time-out to 2000 ms. The TIMEOUT line expected below still says 5m, since its
    // text does not follow the setting.
    auto agent = home.start_poll("b", {}, {{"KIV_TEST_SPOOL_TIMEOUT_MS", "2000"}});
    ASSERT_TRUE(wait_until_listening("b", kStartMs));
    // Without the idle mark the loop treats its agent as busy, so a message that arrives is queued
    // instead of written.
    common::clear_idle_ready("b");
    // Removed first, so that finding the marker later shows that this send created it.
    fs::remove(common::perch_dir("b") / ".has-messages");
    ASSERT_EQ(run_kiv({"send", "b", "later", "--from", "bob"}, home.options()).status, 0);
    // Queued with its sender, not written.
    for (int i = 0; i < 100; ++i) {
        // The sender's exit does not mean the row is stored yet, so this looks up to 100 times, 50
        // ms apart, about 5 s in all. A failed read counts as not yet.
        const auto rows = common::peek_messages("b", common::kivery_dir());
        if (rows && !rows->empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto rows = common::peek_messages("b", common::kivery_dir());
    ASSERT_TRUE(rows);
    // The checks from here to the empty output must finish before the 2000 ms time-out delivers
    // the row, so keep slow steps out of this stretch.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "bob");
    EXPECT_EQ((*rows)[0].body, "later");
    EXPECT_TRUE(fs::exists(common::perch_dir("b") / ".has-messages"));
    EXPECT_EQ(agent->out(), "");
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "later"), 15000)) << agent->err();
    // Standard error is read on a pump of its own: the line written before the event may come later.
    EXPECT_TRUE(agent->wait_for_err(status_text("\u2713", "TIMEOUT:b (5m spool timeout, delivering)"), 10000))
        << agent->err();
    EXPECT_TRUE(wait_until_listening("b", 5000));
}

// The deferred row is queued before the plain one, so delivery by age alone would write it first.
// Only the flag keeps it back.
TEST(IdleDelivery, DeferredMessagesAreNeverWrittenByIt) {
    AgentHome home;
    auto agent = home.start_poll("i", {}, {{"VYR_TRACE", "1"}});
    ASSERT_TRUE(wait_until_listening("i", kStartMs));
    queue_deferred("i", "x", "held");
    queue("i", "y", "ready");
    ASSERT_TRUE(agent->wait_for_out(msg_event("y", "ready"), 10000));
    // Later turns must leave the row alone too, not just the turn that delivered the other
    // message.
    ASSERT_TRUE(wait_for_more_turns(*agent, 3, 10000)) << agent->err();
    EXPECT_EQ(agent->out(), msg_event("y", "ready"));
    const auto rows = common::peek_messages("i", common::kivery_dir());
    ASSERT_TRUE(rows);
    // The delivered row has left the spool and the deferred one is still there.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "held");
}

// Runs the agent's loop once, then records a live other process (this test) as its listener.
std::optional<common::InfoJson> record_this_test_as_listener(const std::string& id, const AgentHome& home) {
    // `--trigger-after 0` ends the loop at once, leaving a ready file and an info record that can
    // then be edited.
    if (run_kiv({"poll", id, "msg", "--force", "--trigger-after", "0"}, home.options()).status != 0) return std::nullopt;
    auto record = common::read_info_record(id);
    if (!record) return std::nullopt;
    // This process lives as long as the test and is not the child, so the next start finds a live
    // listener in the record.
    record->pid = common::PidValue{platform::current_pid()};
    common::write_info_record(id, *record);
    return record;
}

// A refused start exits with 1, names the pid it found and leaves the perch as it was.
TEST(StartUp, DuplicateListenerIsRefused) {
    AgentHome home;
    auto record = record_this_test_as_listener("dup", home);
    ASSERT_TRUE(record);
    // Read before the refused start; an equal time afterwards shows that the ready file was not
    // written again.
    const auto before = platform::modification_time(common::ready_path("dup"));

    const auto r = run_kiv({"poll", "dup", "msg"}, home.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\x1b[31m\u26A0 DUPLICATE:dup already has an active listener (pid " +
                         std::to_string(platform::current_pid()) + ")\x1b[0m\n"
                         "kiv: to start it again here, stop that loop first: kiv stop dup --wait\n");
    EXPECT_EQ(platform::modification_time(common::ready_path("dup")), before);

    // The hand-off child and --force both skip the check.
    for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, EnvChanges>>{
             {{"poll", "dup", "msg", "--force", "--trigger-after", "0"}, {}},
             {{"poll", "dup", "msg", "--trigger-after", "0"}, {{"KIV_HANDOFF_CHILD", ""}}}}) {
        // An accepted run replaces the recorded pid, so the live one is put back for each case.
        // Otherwise the second case would meet no listener and pass without skipping anything.
        record->pid = common::PidValue{platform::current_pid()};
        common::write_info_record("dup", *record);
        const auto ok = run_kiv(args, home.options(env));
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_TRUE(ok.out.starts_with("PULSE_TRIGGER (")) << ok.out;
    }
}

TEST(StartUp, DeadRecordedListenerIsNoDuplicateAndReadyIsKept) {
    AgentHome home;
    const std::uint32_t dead_pid = exited_pid();
    // Checks the premise: if the system had given the pid to a new process, the start below would
    // rightly be refused.
    ASSERT_FALSE(platform::process_alive(dead_pid));
    // This run leaves the ready file that the second start must find and keep.
    ASSERT_EQ(run_kiv({"poll", "dead", "msg", "--force", "--trigger-after", "0"}, home.options()).status, 0);
    auto record = *common::read_info_record("dead");
    record.pid = common::PidValue{dead_pid};
    common::write_info_record("dead", record);
    const auto r = run_kiv({"poll", "dead", "msg", "--trigger-after", "0"}, home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // ready exists: no perch reset, no READY line
    EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (")) << r.out;
}

// The cases share one agent id and home, and each start sees the record of the one before. Their
// order matters: the third has no flags and gets its live state from the second.
TEST(StartUp, StatusFilePerchStateAndSession) {
    AgentHome home;
    struct Case {
        std::vector<std::string> flags;
        EnvChanges env;
        std::string state;
        bool cwd;
        std::string session;
    };
    const Case cases[] = {
        {{"--psyche"}, {{"KIV_SESSION_ID", ""}}, "psyche", false, ""},
        {{"--live", "--session-id", "given"}, {{"KIV_SESSION_ID", "env"}}, "live", true, "given"},
        {{}, {{"KIV_SESSION_ID", "env"}}, "live", true, "env"},  // inherits the previous record's live state
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"poll", "st", "msg", "--force", "--trigger-after", "0"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // `KivChild` is used because the status file is compared with the child's pid.
        KivChild agent(args, home.options(c.env));
        ASSERT_EQ(agent.wait_exit(30000), 0) << agent.err();
        EXPECT_EQ(slurp(common::perch_dir("st") / "status"), "STATUS:st pid=" + std::to_string(agent.pid()) + " mode=msg");
        const auto record = common::read_info_record("st");
        ASSERT_TRUE(record);
        EXPECT_EQ(common::perch_state_name(record->state), c.state);
        // The folder is recorded for the `--live` flag, not for the state: the third case is live
        // by inheritance and has none.
        EXPECT_EQ(record->cwd.has_value(), c.cwd);
        if (c.cwd) EXPECT_EQ(*record->cwd, common::slash_path(home.work()));
        // In the second case both sources are set, and `--session-id` wins over the environment
        // variable.
        EXPECT_EQ(record->session_id, c.session);
        EXPECT_EQ(record->mode, "msg");
    }
    // Without a previous live record the state is listener and a session id is generated.
    fs::remove(common::info_json_path("st"));
    ASSERT_EQ(run_kiv({"poll", "st", "msg", "--force", "--trigger-after", "0"}, home.options()).status, 0);
    const auto fresh = common::read_info_record("st");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->state, common::PerchState::Listener);
    EXPECT_FALSE(fresh->cwd);
    // The generated id cannot be known beforehand, so only its dashed form is checked.
    EXPECT_NE(fresh->session_id.find('-'), std::string::npos);
}

// This agent has no ready file yet, so its start resets the perch. The reset clears `.msg` files
// from the inbox and leaves other files alone.
TEST(StartUp, PerchResetRemovesInboxMessageFiles) {
    AgentHome home;
    spit(common::perch_dir("r") / "inbox" / "a.msg", "x");
    spit(common::perch_dir("r") / "inbox" / "b.txt", "x");
    const auto r = run_kiv({"poll", "r", "msg", "--trigger-after", "0"}, home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ready_line("r"));
    EXPECT_FALSE(fs::exists(common::perch_dir("r") / "inbox" / "a.msg"));
    EXPECT_TRUE(fs::exists(common::perch_dir("r") / "inbox" / "b.txt"));
    EXPECT_TRUE(fs::exists(common::ready_path("r")));
}

}  // namespace
}  // namespace vyr::test

namespace vyr::test {
namespace {

TEST(ListenerDelivery, BodyAboveTheFrameLimitArrivesWholeAsOneEvent) {
    AgentHome home;
    auto agent = home.start_poll("big");
    ASSERT_TRUE(wait_until_listening("big", kStartMs));
    // 17 << 20 is 17,825,792 bytes, and must stay above the frame limit for the test to mean
    // anything.
    const std::string body(17u << 20, 'x');
    // Called in this process, since a command line cannot carry an argument of this size.
    common::send_to_agent("big", "bob", body);
    const std::string expected = msg_event("bob", body);
    // The body is all x, so the closing tag can only be the end of the event.
    ASSERT_TRUE(agent->wait_for_out("</EVENT>\n", 60000)) << agent->err();
    EXPECT_EQ(agent->out().size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 17 MiB.
    EXPECT_TRUE(agent->out() == expected);
}

}  // namespace
}  // namespace vyr::test
