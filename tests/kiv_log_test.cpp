// `kiv log` and the outcomes `kiv send` reports, through the real program, real agents and the
// real log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/kivery.h"
#include "common/message_log.h"
#include "common/perch.h"
#include "common/spool.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Spooled = std::vector<std::pair<std::string, std::string>>;

// Milliseconds, given to the waits that include the start of an agent process; waits on an agent
// already running mostly use a shorter limit.
constexpr int kStartMs = 20000;

// Takes the home from the fixture, so a test can name the log before anything has created it.
fs::path log_file(const AgentHome& home) { return common::message_log_path(home.home()); }

// Every line of the log files, older file first; each must be one whole record.
std::vector<common::LogRecord> log_records(const AgentHome& home) {
    // The checks below are EXPECT and not ASSERT because gtest's ASSERT macros only compile in
    // functions that return void, and this one returns the records.
    std::vector<common::LogRecord> records;
    for (const auto& file : {common::previous_log_path(home.home()), log_file(home)}) {
        // The older file exists only after a rotation, so empty text is an ordinary result and
        // passes the line feed check below.
        const std::string text = slurp(file);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << file;
        std::size_t start = 0;
        // The search runs in the loop condition, so text after the last line feed is never parsed.
        // The check above is what reports such a tail.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            // A view into text, which must therefore stay alive and unchanged until the line has
            // been parsed.
            const auto line = std::string_view(text).substr(start, end - start);
            auto record = common::parse_log_line(line);
            EXPECT_TRUE(record.has_value()) << "a torn or mixed line: " << line;
            // A line that does not parse has already failed the test; leaving it out keeps the
            // remaining records usable for the caller's own checks.
            if (record) records.push_back(std::move(*record));
        }
    }
    return records;
}

// The recipient writes its line after the acknowledgement or the event, so a test that has seen
// the event waits for the line.
bool wait_for_log(const AgentHome& home, const std::function<bool(const std::vector<common::LogRecord>&)>& done) {
    // The steady clock keeps the limit right when the wall clock is set during a run. Running out
    // of time returns false and leaves it to the caller to fail.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        // Each look runs the checks inside log_records too, so a line seen half written fails the
        // test even if a later look finds it complete.
        if (done(log_records(home))) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Adds the comparison itself, true counting as 1. Events of all messages are counted together, so
// callers must know how many messages the log holds by then.
std::size_t count_events(const std::vector<common::LogRecord>& records, const std::string& event) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.event == event;
    return n;
}

// Takes only lines that end in a line feed. A follower's output can be read in the middle of a
// line, and that unfinished tail must not reach the parser. A complete line that is not JSON makes
// parse throw, which gtest reports as a failure.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(Json::parse(text.substr(start, end - start)));
    }
    return lines;
}

// For sends whose only output is the JSON answer: a warning on stderr fails the check, and an
// empty stdout makes parse throw.
Json sent_json(const KivResult& r) {
    EXPECT_EQ(r.err, "");
    return Json::parse(r.out);
}

// What kiv log --json says happened to one message, in log order.
std::vector<std::string> events_of(const std::vector<Json>& lines, const std::string& id) {
    // The key lookup below is on a const object, where nlohmann requires the key to be present, so
    // each line passed in must carry "message" and "event". A null message compares unequal to the
    // id and is passed over.
    std::vector<std::string> events;
    for (const auto& line : lines) {
        if (line["message"] == id) events.push_back(line["event"].get<std::string>());
    }
    return events;
}

// An agent that was started and then killed: it has a record but no process.
void run_and_kill(const AgentHome& home, const std::string& id) {
    // An ASSERT that fails in this helper returns from the helper only; the calling test goes on
    // with the state it finds.
    auto agent = home.start_poll(id);
    // Waiting until the agent listens before killing it is what makes it a stopped agent and not
    // one that never ran.
    ASSERT_TRUE(wait_until_listening(id, kStartMs)) << agent->err();
    agent->kill();
    // The process has to be gone before the caller sends, or the send could still find it
    // listening.
    ASSERT_TRUE(agent->wait_exit(30000).has_value());
}

// A one-shot agent that showed one message and returned: its host now works on it.
void run_once_and_deliver(const AgentHome& home, const std::string& id) {
    // With --once the agent ends by itself after one event, so nothing has to kill it, and the
    // next send finds it busy instead of stopped.
    KivChild agent(poll_args(id, 200, {"--once"}), home.options());
    ASSERT_TRUE(wait_until_listening(id, kStartMs)) << agent.err();
    // The agent is already listening here. Sending before that could take another road, where the
    // message waits in the spool.
    ASSERT_EQ(run_kiv({"send", id, "first", "--from", "a"}, home.options()).status, 0);
    ASSERT_TRUE(agent.wait_exit(30000).has_value());
    // Compares the whole output, so one event and nothing else has been shown before the caller
    // starts its own send.
    ASSERT_EQ(agent.out(), msg_event("a", "first"));
}

// Runs each row twice, as text and with --json, against a fresh home. The spool is read before and
// after the send, so a refusal is proved by an unchanged spool and a queued message by exactly one
// more entry at its end.
TEST(KivSendOutcome, TheAnswerNamesTheMessageAndWhyItWasQueued) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // they get the home as an argument.
        void (*prepare)(const AgentHome&);
        std::vector<std::string> extra;
        // The exit status separates the outcomes for a script: 0 when the message was queued, 3
        // when --no-queue refused it.
        int status;
        std::string answer;  // with the id written m…
        std::string outcome;
        std::string why;  // empty: null
        bool spooled;
    } cases[] = {
        {"never ran", [](const AgentHome&) {}, {"--new-agent"}, 0,
         "kiv: b has never run in this home; queued for when it starts (message m…)\n", "queued", "new", true},
        {"stopped", [](const AgentHome& h) { run_and_kill(h, "b"); }, {}, 0,
         "kiv: b is not running; queued in its spool (message m…)\n", "queued", "stopped", true},
        {"busy", [](const AgentHome& h) { run_once_and_deliver(h, "b"); }, {}, 0,
         "kiv: b is busy with an earlier message; queued in its spool (message m…)\n", "queued", "busy", true},
        {"never ran, --no-queue", [](const AgentHome&) {}, {"--no-queue", "--new-agent"}, 3,
         "kiv: b has never run in this home; not queued (--no-queue) (message m…)\n", "refused", "new", false},
        {"stopped, --no-queue", [](const AgentHome& h) { run_and_kill(h, "b"); }, {"--no-queue"}, 3,
         "kiv: b is not running; not queued (--no-queue) (message m…)\n", "refused", "stopped", false},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? ", --json" : ""));
            AgentHome home;
            c.prepare(home);
            // Must be read before the send, since a queued message creates the perch. For the
            // agent that never ran it is false, and a refusal must leave it that way.
            const bool perch_before = common::entry_exists(common::kivery_dir() / "b");
            // The spool is opened only when a perch exists; otherwise the expected starting point
            // is an empty list.
            const Spooled before = perch_before ? queued_messages("b") : Spooled{};
            std::vector<std::string> args{"send", "b", "hello", "--from", "a"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (json) args.push_back("--json");
            const auto r = run_kiv(args, home.options());
            EXPECT_EQ(r.status, c.status);
            Spooled after = before;
            if (c.spooled) after.push_back({"a", "hello"});
            // A refused message to a stopped agent comes through here as well: the perch was there
            // before, and its spool must equal what it held before the send.
            if (c.spooled || perch_before) {
                EXPECT_EQ(queued_messages("b"), after);
            } else {
                EXPECT_FALSE(common::entry_exists(common::kivery_dir() / "b")) << "a refused message left a perch";
            }
            if (!json) {
                // The text answer goes to stderr and leaves stdout empty, while --json puts the
                // answer on stdout and leaves stderr empty, which sent_json checks.
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(masked_ids(r.err), c.answer);
                continue;
            }
            const Json answer = sent_json(r);
            EXPECT_EQ(answer["outcome"], c.outcome);
            EXPECT_EQ(answer["why"], c.why);
            EXPECT_EQ(answer["agent"], "b");
            EXPECT_EQ(answer["from"], "a");
            EXPECT_EQ(answer["error"], nullptr);
            if (c.spooled) {
                // The new message is the last entry, so its row is compared with the length of the
                // expected spool: 1 when the spool was empty before. The cast gives both sides a
                // signed type.
                EXPECT_EQ(answer["row"], static_cast<std::int64_t>(after.size()));
            } else {
                EXPECT_EQ(answer["row"], nullptr);
            }
            const std::string id = answer["id"].get<std::string>();
            // The id differs on each run, so its form is tested by whether masked_ids recognises
            // it in the text around it.
            EXPECT_EQ(masked_ids("(message " + id + ")"), "(message m…)");
            const auto sent_at = answer["sent_at"].get<std::int64_t>();
            // Both forms of the time must name the same second: the local text is recomputed from
            // the number in the same answer.
            EXPECT_EQ(answer["sent_time"], common::local_iso_time(sent_at));
            const auto records = log_records(home);
            // Stops here on an empty log, because back() on an empty vector is undefined.
            ASSERT_FALSE(records.empty());
            // This send's line must be the last one: no agent is running at this point, as each
            // helper waited for its agent to exit, so nothing else appends after it.
            EXPECT_EQ(records.back().id, id);
            EXPECT_EQ(records.back().outcome, c.outcome);
            EXPECT_EQ(records.back().why, c.why);
        }
    }
}

// The counterpart of the table above with a listening recipient: no reason and no row, because the
// message never enters the spool.
TEST(KivSendOutcome, ADeliveredMessageSaysSoWithItsId) {
    AgentHome home;
    auto agent = home.start_poll("b");
    ASSERT_TRUE(wait_until_listening("b", kStartMs)) << agent->err();
    const auto text = run_kiv({"send", "b", "one", "--from", "a"}, home.options());
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(masked_ids(text.err), "kiv: delivered to b (message m…)\n");
    // With a listening recipient --no-queue makes no difference. Were the message not handed over,
    // this send would have to answer refused with status 3.
    const auto json = run_kiv({"send", "b", "two", "--from", "a", "--json", "--no-queue"}, home.options());
    EXPECT_EQ(json.status, 0);
    const Json answer = sent_json(json);
    EXPECT_EQ(answer["outcome"], "delivered");
    EXPECT_EQ(answer["why"], nullptr);
    EXPECT_EQ(answer["row"], nullptr);
    // Two sends to the same agent must get different ids, or the log could not tell them apart.
    EXPECT_NE(answer["id"], message_id_in(text.err));
    // Waiting for the two events joined together also proves their order and that nothing was
    // printed between them.
    ASSERT_TRUE(agent->wait_for_out(msg_event("a", "one") + msg_event("a", "two"), 10000)) << agent->out();
}

// An explicit --from beats KIV_ID. With neither, the message is still queued, with an empty
// sender, and the warning comes before the answer; -q silences both lines.
TEST(KivSendOutcome, TheSenderIsKivIdWhenFromIsAbsent) {
    const std::string warning = "kiv: warning: the message has no sender (--from or KIV_ID), so b cannot answer it\n";
    const std::string queued = "kiv: b has never run in this home; queued for when it starts (message m…)\n";
    const struct {
        const char* name;
        // An unset variable (nullopt) and one set to the empty string are separate rows, and both
        // must count as no sender.
        std::optional<std::string> kiv_id;
        std::vector<std::string> extra;
        std::string sender;
        std::string err;
    } cases[] = {
        {"KIV_ID", "a", {}, "a", queued},
        {"--from wins", "a", {"--from", "c"}, "c", queued},
        {"neither", std::nullopt, {}, "", warning + queued},
        {"empty KIV_ID", "", {}, "", warning + queued},
        {"quiet", std::nullopt, {"-q"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        std::vector<std::string> args{"send", "b", "hi", "--new-agent"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_kiv(args, home.options({{"KIV_ID", c.kiv_id}}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(masked_ids(r.err), c.err);
        // The stored sender is compared as well, since a right answer on stderr would not show
        // which id the recipient will see.
        EXPECT_EQ(queued_messages("b"), (Spooled{{c.sender, "hi"}}));
    }
}

// The value is checked before anything is written. It fails with the usage status 2, and the
// message names the variable, because the user typed no --from that could be at fault.
TEST(KivSendOutcome, AKivIdThatIsNoIdIsAUsageError) {
    AgentHome home;
    const auto r = run_kiv({"send", "b", "hi"}, home.options({{"KIV_ID", "a/b"}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: KIV_ID \"a/b\" is no agent id; give the sender with --from\n");
    EXPECT_FALSE(common::entry_exists(home.home())) << "a refused send touched the home";
}

// Every road a message can take, each tied by its id from kiv send's answer to what the
// recipient's loop recorded: live, queued by a busy loop and taken later, queued by the sender
// and taken at start-up; and a pulse fired and taken.
TEST(KivLog, TiesEverySendToWhatBecameOfIt) {
    // The order of steps matters here: each wait for a log line fixes which process has finished
    // writing before the next step changes what the loop does.
    AgentHome home;
    auto b = home.start_poll("b");
    ASSERT_TRUE(wait_until_listening("b", kStartMs)) << b->err();
    // A sender that cannot hand a message over (a loaded machine, a slow accept) queues it; the
    // log must then tie the message to its take instead.
    std::map<std::string, std::string> outcome;
    // Sends as a and keeps the outcome under the message id, so later checks can choose the events
    // that belong to the road actually taken. --new-agent is needed for c, which has no perch yet,
    // and is passed for b too.
    const auto id_of = [&](const std::string& to, const std::string& body) {
        const auto r = run_kiv({"send", to, body, "--from", "a", "--json", "--new-agent"}, home.options());
        EXPECT_EQ(r.status, 0) << r.err;
        const Json answer = Json::parse(r.out);
        const std::string id = answer["id"].get<std::string>();
        outcome[id] = answer["outcome"].get<std::string>();
        return id;
    };
    const std::string live = id_of("b", "live one");
    ASSERT_TRUE(b->wait_for_out(msg_event("a", "live one"), 10000)) << b->err();
    // The loop writes its line once it has marked itself idle again; only then may the test make it busy.
    ASSERT_TRUE(wait_for_log(home, [](const auto& r) { return count_events(r, "live") + count_events(r, "taken") == 1; }));
    // Makes b look busy while its process still runs. The next message then goes to the loop,
    // which spools it, or is spooled by the sender itself.
    common::clear_idle_ready("b");
    const std::string busy = id_of("b", "while busy");
    // When the loop took the message over, its "queued" line must be in the log before the loop
    // may go idle, or "taken" might not be the last event checked below. When the sender queued
    // it, the sender's line was written before kiv exited.
    if (outcome[busy] == "delivered") {
        ASSERT_TRUE(wait_for_log(home, [](const auto& r) { return count_events(r, "queued") == 1; }));
    }
    common::set_idle_ready("b");
    ASSERT_TRUE(b->wait_for_out(msg_event("a", "while busy"), 10000)) << b->err();
    // No c process exists yet, so this message must come from the sender's own queueing and lie in
    // row 1 of a new spool.
    const std::string later = id_of("c", "for later");
    // A pulse due at once goes through b's running loop and gives the log a record that no kiv
    // send wrote.
    ASSERT_EQ(run_kiv({"pulse", "add", "b", "--in", "0", "stretch"}, home.options()).status, 0);
    ASSERT_TRUE(b->wait_for_out("stretch", 10000)) << b->out();
    auto c = home.start_poll("c");
    ASSERT_TRUE(c->wait_for_out(msg_event("a", "for later"), kStartMs)) << c->err();
    // Each of the four ends shown once: live, or taken from a spool.
    ASSERT_TRUE(wait_for_log(home, [](const auto& r) { return count_events(r, "taken") + count_events(r, "live") == 4; }));

    const auto all = run_kiv({"log", "--json"}, home.options());
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    const auto lines = json_lines(all.out);
    // Takes a copy, so sorting for the comparison leaves the order of the log lines alone.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // A sender writes its line after the acknowledgement, the loop after its event: either may be first.
    const std::vector<std::string> handed_over{"live", "sent"};
    const std::vector<std::string> queued_by_sender{"sent", "taken"};
    EXPECT_EQ(sorted(events_of(lines, live)), outcome[live] == "delivered" ? handed_over : queued_by_sender);
    const std::vector<std::string> queued_by_loop{"queued", "sent", "taken"};
    EXPECT_EQ(sorted(events_of(lines, busy)), outcome[busy] == "delivered" ? queued_by_loop : queued_by_sender);
    // Only the last place is fixed: the message was taken after b was set idle, and by then the
    // earlier lines had been written.
    EXPECT_EQ(events_of(lines, busy).back(), "taken");
    // Compared unsorted: the sending process had ended before c was started, so "sent" has to come
    // first.
    EXPECT_EQ(events_of(lines, later), (std::vector<std::string>{"sent", "taken"}));
    // No command printed the pulse's id, so it is read from the "fired" line. Only one pulse was
    // added, which makes that line unambiguous.
    std::string pulse;
    for (const auto& line : lines) {
        if (line["event"] == "fired") pulse = line["message"].get<std::string>();
    }
    // An empty string is allowed here: substr at position 0 then gives an empty string and the
    // check fails instead of throwing.
    ASSERT_EQ(pulse.substr(0, 1), "p");
    EXPECT_EQ(events_of(lines, pulse), (std::vector<std::string>{"fired", "taken"}));
    for (const auto& line : lines) {
        EXPECT_EQ(line["logged_time"], common::local_iso_time(line["logged_at"].get<std::int64_t>()));
        if (line["message"] == later && line["event"] == "sent") {
            EXPECT_EQ(line["outcome"], "queued");
            EXPECT_EQ(line["why"], "new");
            EXPECT_EQ(line["row"], 1);
            EXPECT_EQ(line["body"], "for later");
        }
        if (line["message"] == busy && line["event"] == "queued") EXPECT_EQ(line["why"], "busy");
        if (line["message"] == live && line["event"] == "sent") EXPECT_EQ(line["outcome"], outcome[live]);
    }

    const auto only_c = run_kiv({"log", "--agent", "c"}, home.options());
    EXPECT_EQ(only_c.status, 0);
    // Two lines in all, and the id found twice, together prove that both lines belong to this one
    // message and none of b's lines got in.
    EXPECT_EQ(count_of(only_c.out, "\n"), 2u) << only_c.out;
    EXPECT_EQ(count_of(only_c.out, later), 2u) << only_c.out;
    EXPECT_NE(only_c.out.find("a → c  sent: queued: never ran here (row 1)  \"for later\"\n"), std::string::npos)
        << only_c.out;
    EXPECT_NE(only_c.out.find("a → c  taken from the spool (row 1)  \"for later\"\n"), std::string::npos) << only_c.out;
    // A window that matches nothing is a success with empty output, not an error.
    const auto none = run_kiv({"log", "--since", "2999-01-01T00:00Z"}, home.options());
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    b->kill();
    c->kill();
}

// The text view, byte for byte, of a log written by hand: a torn and a foreign line are skipped,
// the older generation comes first, and a recipient's line written before its sender's is tied.
TEST(KivLog, ShowsEachRecordAsOneLine) {
    // The two files hold eight pieces of text, of which six are shown. "not a record" and the last
    // line, which breaks off without a line feed, are left out without a word on stderr.
    AgentHome home;
    spit(common::previous_log_path(home.home()),
         R"({"logged_at":1000,"event":"fired","message":"p00000000001","from":"b","agent":"b","row":4,"due_at":990,"digest":"1","bytes":7,"body":"stretch"})"
         "\n");
    // Two lines here carry no message id. The "live" line gets m00000000002 from the later "sent"
    // line with the same digest d1. The "taken" line gets p00000000001 from the "fired" line for
    // the same agent and row 4, although their digests differ.
    spit(log_file(home),
         R"({"logged_at":1001,"event":"live","from":"a","agent":"b","digest":"d1","bytes":5,"body":"hello"})"
         "\n"
         R"({"logged_at":1002,"event":"sent","message":"m00000000002","from":"a","agent":"b","outcome":"delivered","digest":"d1","bytes":5,"body":"hello"})"
         "\n"
         "not a record\n"
         R"({"logged_at":1003,"event":"sent","message":"m00000000003","from":"","agent":"c","outcome":"queued","why":"stopped","row":2,"digest":"d2","bytes":3000,"body":"line one\nline two"})"
         "\n"
         R"({"logged_at":1004,"event":"taken","from":"b","agent":"b","row":4,"digest":"x","bytes":7,"body":"stretch"})"
         "\n"
         R"({"logged_at":1005,"event":"sent","message":"m00000000004","from":"a","agent":"d","outcome":"refused","why":"new","digest":"d3","bytes":1,"body":"x"})"
         "\n"
         R"({"logged_at":1006,"event":"sent","from":"a","agent":"e","outcome":"lo)");
    // The local text of a time depends on the machine's time zone, so the expected output is built
    // with the same function instead of fixed strings.
    const auto t = [](std::int64_t at) { return common::local_iso_time(at); };
    const auto r = run_kiv({"log"}, home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The third record says 3000 bytes but keeps only 17 of them, which is why its body ends in an
    // ellipsis; the line feed inside it is shown as \n so that one record stays one line.
    EXPECT_EQ(r.out, t(1000) + "  p00000000001  b → b  pulse fired, due " + t(990) + " (row 4)  \"stretch\"\n" +
                         t(1001) + "  m00000000002  a → b  delivered live  \"hello\"\n" +
                         t(1002) + "  m00000000002  a → b  sent: delivered  \"hello\"\n" +
                         t(1003) + "  m00000000003  (no sender) → c  sent: queued: not running (row 2)  \"line one\\nline two…\"\n" +
                         t(1004) + "  p00000000001  b → b  taken from the spool (row 4)  \"stretch\"\n" +
                         t(1005) + "  m00000000004  a → d  sent: not queued (--no-queue): never ran here  \"x\"\n");
    // A plain number is read as a Unix second, and the bound is inclusive: 1004 still shows the
    // record logged at 1004. Its id comes from the "fired" record at 1000, so records outside the
    // window still serve to tie those inside it.
    const auto since = run_kiv({"log", "--since", "1004", "--agent", "b", "--json"}, home.options());
    EXPECT_EQ(since.status, 0);
    // The exact text also fixes the order of the keys and that a missing value is written as null.
    // body_cut is false because the 7 bytes recorded are the 7 of "stretch".
    EXPECT_EQ(since.out,
              R"({"logged_at":1004,"logged_time":")" + t(1004) +
                  R"(","event":"taken","message":"p00000000001","from":"b","agent":"b","outcome":null,"why":null,"row":4,"due_at":null,"due_time":null,"bytes":7,"body":"stretch","body_cut":false})"
                  "\n");
}

// Wrong arguments end with status 2 and one line on stderr that quotes the value. The fourth row
// has two valid times in the wrong order: an end two hours ago lies before a start one hour ago.
TEST(KivLog, RefusesWhatItCannotRead) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"log", "--since", "soon"},
         "kiv: --since must be a duration ago such as 90s, 10m or 2h, today, yesterday, a clock time such as 21:44 "
         "or 21:44:30, or a time such as 2026-01-31T09:00 or a Unix second, not \"soon\"\n"},
        {{"log", "--until", "25:00"},
         "kiv: --until must be a duration ago such as 90s, 10m or 2h, today, yesterday, a clock time such as 21:44 "
         "or 21:44:30, or a time such as 2026-01-31T09:00 or a Unix second, not \"25:00\"\n"},
        {{"log", "-n", "x"}, "kiv: --tail must be a whole number from 0 to 1000000000, not \"x\"\n"},
        {{"log", "--since", "1h", "--until", "2h"}, "kiv: --until is before --since\n"},
        {{"log", "--agent", "a/b"}, "kiv: invalid agent id \"a/b\": it must not contain a path separator\n"},
    };
    for (const auto& c : cases) {
        // Element 2 is the value after the first option. The two rows with "1h" and "a/b" show why
        // the value is used: it differs in each row.
        SCOPED_TRACE(c.args.at(2));
        AgentHome home;
        const auto r = run_kiv(c.args, home.options());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The arguments are checked before the home is touched, so even a missing log is not
        // reported here.
        EXPECT_FALSE(common::entry_exists(home.home()));
    }
}

// A log written by hand around now, and the message ids each question picks out of it.
TEST(KivLog, FiltersAnswerWhoReceivedWhatAndWhen) {
    AgentHome home;
    // Read once, so all the ages below count from the same second. The command runs slightly
    // later, and the ages stay minutes away from the bounds so that this delay cannot change a
    // result.
    const std::int64_t now = common::unix_seconds_now();
    // Leaves out the id for the recipient's "live" lines, so their ids in the results prove that
    // tying by digest also works when filters are used.
    const auto line = [](std::int64_t at, const std::string& event, const std::string& id, const std::string& from,
                         const std::string& to, const std::string& digest) {
        Json json{{"logged_at", at}, {"event", event}};
        if (!id.empty()) json["message"] = id;
        json["from"] = from;
        json["agent"] = to;
        if (event == "sent") json["outcome"] = "delivered";
        json["digest"] = digest;
        json["bytes"] = 1;
        json["body"] = "x";
        return json.dump() + "\n";
    };
    spit(log_file(home), line(now - 3 * 86400, "sent", "m0", "a", "b", "d0") +
                             line(now - 7200, "sent", "m1", "a", "b", "d1") + line(now - 7200, "live", "", "a", "b", "d1") +
                             line(now - 1800, "sent", "m2", "b", "c", "d2") +
                             line(now - 600, "sent", "m3", "c", "a", "d3") + line(now - 600, "live", "", "c", "a", "d3") +
                             line(now - 60, "fired", "p4", "b", "b", "d4"));
    // Cuts HH:MM:SS out of the ISO time, where the clock starts at position 11. Shortly after
    // midnight this is a time of the previous day: at 00:05 it gives 23:50, and the same records
    // are still expected.
    const std::string fifteen_minutes_ago = common::local_iso_time(now - 900).substr(11, 8);
    // Repeated --to options widen the choice, while different options narrow it: --agent c with
    // --from c drops m2, which c only received. --agent matches the sender or the recipient.
    const struct {
        // -n counts after the other filters. With --agent c and -n 1 the result is m3; counting
        // first would leave only p4, which does not concern c, and show nothing.
        std::vector<std::string> args;
        // An id appears twice where both its "sent" and its "live" line match. For --since 3h
        // --until 1h only m1, two hours old, lies in the window, and it gives two entries.
        std::vector<std::string> ids;
    } cases[] = {
        {{"--to", "b"}, {"m0", "m1", "m1", "p4"}},
        {{"--from", "b"}, {"m2", "p4"}},
        {{"--to", "a", "--since", "15m"}, {"m3", "m3"}},
        {{"--to", "a", "--to", "c"}, {"m2", "m3", "m3"}},
        {{"--agent", "c"}, {"m2", "m3", "m3"}},
        {{"--agent", "c", "--from", "c"}, {"m3", "m3"}},
        {{"-n", "2"}, {"m3", "p4"}},
        {{"--tail", "0"}, {}},
        {{"--agent", "c", "-n", "1"}, {"m3"}},
        {{"--until", "20m"}, {"m0", "m1", "m1", "m2"}},
        {{"--since", "3h", "--until", "1h"}, {"m1", "m1"}},
        {{"--since", "1h", "--until", "20m"}, {"m2"}},
        {{"--since", "yesterday"}, {"m1", "m1", "m2", "m3", "m3", "p4"}},
        {{"--since", fifteen_minutes_ago}, {"m3", "m3", "p4"}},
        {{"--since", fifteen_minutes_ago.substr(0, 5)}, {"m3", "m3", "p4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args{"log", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_kiv(args, home.options());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> ids;
        for (const auto& json : json_lines(r.out)) ids.push_back(json["message"].get<std::string>());
        // Compares the order as well as the choice: filtered records keep the order they have in
        // the log.
        EXPECT_EQ(ids, c.ids) << r.out;
    }
}

// -f starts at the end of the log (with -n lines before it) and then shows what comes.
TEST(KivLog, FollowStartsAtTheEnd) {
    const auto record = [](const std::string& id, const std::string& body) {
        return R"({"logged_at":1000,"event":"sent","message":")" + id +
               R"(","from":"a","agent":"b","outcome":"delivered","digest":"d","bytes":1,"body":")" + body + "\"}\n";
    };
    for (const bool with_tail : {false, true}) {
        SCOPED_TRACE(with_tail ? "-f -n 1" : "-f");
        AgentHome home;
        // Three records are there before the follower starts. Without -n none of them may show,
        // and with -n 1 only the third.
        spit(log_file(home), record("m1", "old") + record("m2", "older") + record("m3", "last"));
        std::vector<std::string> args{"log", "-f", "--json"};
        if (with_tail) args.insert(args.end(), {"-n", "1"});
        KivChild follower(args, home.options());
        // Gives fresh0 or fresh1. The body differs from those of the three earlier records, so any
        // of them that slipped through is recognised.
        const std::string fresh = "fresh" + std::to_string(with_tail);
        // With -n the old line itself shows that the follower has read the log. Without it nothing
        // is printed at first, which is why the loop below has to try repeatedly.
        if (with_tail) ASSERT_TRUE(follower.wait_for_out("\"last\"", 20000)) << follower.err();
        // A line appended before the follower's first read is part of what it skips: append until
        // one shows.
        bool shown = false;
        for (int i = 0; i < 60 && !shown; ++i) {
            // Appends from the test process itself. The call names no file, so this process's own
            // settings have to lead to the log the follower reads.
            ASSERT_TRUE(common::append_log_record(common::message_record("live", "a", "b", fresh)));
            shown = follower.wait_for_out(fresh, 1000);
        }
        ASSERT_TRUE(shown) << follower.out();
        std::vector<std::string> bodies;
        for (const auto& json : json_lines(follower.out())) bodies.push_back(json["body"].get<std::string>());
        ASSERT_FALSE(bodies.empty());
        // The one line asked for must come first. It is then removed so that the same check on the
        // rest serves both variants.
        if (with_tail) {
            EXPECT_EQ(bodies.front(), "last");
            bodies.erase(bodies.begin());
        }
        // All remaining bodies must be the fresh one, however many attempts were needed: three
        // shown lines need a count of three.
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), fresh), static_cast<std::ptrdiff_t>(bodies.size()))
            << follower.out();
        // A follower does not end by itself, so it is killed and waited for before its home goes
        // out of scope.
        follower.kill();
        (void)follower.wait_exit(30000);
    }
}

// A reader that goes away early (kiv log | head -1) ends the log quietly and successfully.
TEST(KivLog, AClosedPipeEndsTheLogQuietly) {
    if (on_windows()) GTEST_SKIP() << "bash and head run on the Linux leg";
    AgentHome home;
    std::string text;
    // 3000 bodies of 42 characters are 126000 bytes, more than the usual 64 KiB of a Linux pipe,
    // so kiv is still writing when head has left and must meet the closed pipe.
    for (int i = 0; i < 3000; ++i) {
        text += R"({"logged_at":1000,"event":"sent","message":"m)" + std::to_string(i) +
                R"(","from":"a","agent":"b","outcome":"delivered","digest":"d","bytes":40,"body":"a body long enough to fill a pipe's buffer"})"
                "\n";
    }
    spit(log_file(home), text);
    KivOptions options = home.options();
    options.program = "/bin/bash";
    // bash -c takes the first argument after the command as $0, which passes the program's path
    // without quoting trouble. PIPESTATUS[0] is the status of kiv; the plain status of the
    // pipeline would be that of head.
    const auto r = run_kiv({"-c", "\"$0\" log | head -1 > /dev/null; echo \"${PIPESTATUS[0]}\"",
                            platform::path_to_utf8(kiv_path())},
                           options);
    EXPECT_EQ(r.status, 0);
    // The 0 is printed by echo and is kiv's own status. A process ended by SIGPIPE would show 141
    // here.
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
}

// The recipient sees a body without its trailing line feeds, and a sender-less body that starts
// like a reply address as that address's message: each still ties to the id kiv send printed.
TEST(KivLog, EveryBodyTiesToItsSentId) {
    AgentHome home;
    auto agent = home.start_poll("b");
    ASSERT_TRUE(wait_until_listening("b", kStartMs)) << agent->err();
    const struct {
        std::vector<std::string> args;
        std::string event;
    } cases[] = {
        {{"send", "b", "ends in a line feed\n", "--from", "a"}, msg_event("a", "ends in a line feed")},
        {{"send", "b", "two\n\n", "--from", "a"}, msg_event("a", "two")},
        {{"send", "b", "__REPLY_TO__:z\nnot from z"}, msg_event("z", "not from z")},
    };
    // The log grows over the rows, so the counts waited for grow with it: one of each event after
    // the first row, three after the last.
    std::size_t sent_so_far = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(2));
        const auto sent = run_kiv(c.args, home.options());
        ASSERT_EQ(sent.status, 0) << sent.err;
        ++sent_so_far;
        const std::string id = message_id_in(sent.err);
        ASSERT_TRUE(agent->wait_for_out(c.event, 20000)) << agent->out();
        // Needs both lines of each message so far. A message that was queued instead of delivered
        // would write no "live" line, and the wait would run out.
        ASSERT_TRUE(wait_for_log(home, [&](const std::vector<common::LogRecord>& records) {
            return count_events(records, "live") == sent_so_far && count_events(records, "sent") == sent_so_far;
        }));
        const auto log = run_kiv({"log", "--json", "--agent", "b"}, home.options());
        auto events = events_of(json_lines(log.out), id);
        std::sort(events.begin(), events.end());
        // Both lines must carry the id printed by the send, although the body the recipient saw
        // differs from the one given on the command line.
        EXPECT_EQ(events, (std::vector<std::string>{"live", "sent"})) << log.out;
    }
    agent->kill();
}

// Many processes append at once, with and without rotations among them: every line stays whole
// and none is mixed with another; without rotation none is missing, with it the files stay bounded.
TEST(KivLog, ConcurrentWritersNeverTearOrMixALine) {
    // Six threads with six sends each make 36 processes, each of which appends one line. Each
    // thread writes to an agent of its own, so the log is the file they all share.
    constexpr int kWorkers = 6;
    constexpr int kSendsEach = 6;
    const struct {
        const char* name;
        std::optional<std::string> max;
        // The size used for the bounds below; it has to agree with the text in max, where 6K means
        // 6 * 1024 bytes.
        std::uint64_t limit;
    } cases[] = {
        {"one file", std::nullopt, common::kDefaultLogMax},
        {"rotating", "6K", 6 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentHome home;
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // w is captured by value because the loop changes it while the threads run; the other
            // variables outlive the threads, which are joined below.
            workers.emplace_back([&, w] {
                for (int i = 0; i < kSendsEach; ++i) {
                    // Bodies longer than the log keeps of them, of many lengths, marked by writer.
                    const std::string body = std::string(static_cast<std::size_t>(700 * (w + 1) + i), static_cast<char>('a' + w));
                    KivOptions options = home.options({{"VYR_LOG_MAX", c.max}});
                    // The "-" argument makes kiv read the body from stdin.
                    options.stdin_data = body;
                    (void)run_kiv({"send", "r" + std::to_string(w), "-", "--from", "w" + std::to_string(w), "-q",
                                   "--new-agent"},
                                  options);
                }
            });
        }
        for (auto& worker : workers) worker.join();
        const auto records = log_records(home);
        for (const auto& r : records) {
            // The next line reads the second character, so a sender of another length must stop
            // the test first.
            ASSERT_EQ(r.from.size(), 2u);
            // Turns the sender's number back into its letter: w3 gives 'a' + 3, which is 'd'.
            const char mark = static_cast<char>('a' + (r.from[1] - '0'));
            EXPECT_EQ(r.body, std::string(r.body.size(), mark)) << "a line holds another writer's bytes";
            EXPECT_EQ(r.agent, "r" + r.from.substr(1));
        }
        if (!c.max) {
            // One line for each send, 36 in all; a lower number means that an append was lost.
            EXPECT_EQ(records.size(), static_cast<std::size_t>(kWorkers * kSendsEach));
            EXPECT_FALSE(common::entry_exists(common::previous_log_path(home.home())));
        } else {
            EXPECT_TRUE(common::entry_exists(common::previous_log_path(home.home())));
            // Room for one line: the part of the body that is kept, plus 512 bytes for the other
            // fields. The bounds below allow one such line per worker over the limit, as all six
            // may be appending when it is reached.
            const auto line_room = common::kLogBodyLimit + 512;
            // The last append may have rotated the log away, leaving no current file.
            EXPECT_LE(slurp(log_file(home)).size(), c.limit + kWorkers * line_room);
            EXPECT_LE(slurp(common::previous_log_path(home.home())).size(), c.limit + kWorkers * line_room);
        }
    }
}

TEST(KivLog, ALogThatCannotBeWrittenNeverFailsASendOrADelivery) {
    AgentHome home;
    // A file at this path means the folder cannot be created, so each attempt to write the log
    // fails on every platform.
    spit(home.home() / "log", "a plain file where the log folder belongs");
    auto agent = home.start_poll("b");
    ASSERT_TRUE(wait_until_listening("b", kStartMs)) << agent->err();
    // Taken after the start, so that whatever the agent prints while starting does not count
    // against it in the last check.
    const std::string agent_err = agent->err();
    const auto sent = run_kiv({"send", "b", "still here", "--from", "a"}, home.options());
    EXPECT_EQ(sent.status, 0);
    // The system's reason follows the colon and differs between platforms, so only the part before
    // it is compared.
    const std::string prefix =
        "kiv: warning: cannot write the message log " + platform::path_to_utf8(log_file(home)) + ": ";
    EXPECT_EQ(sent.err.substr(0, prefix.size()), prefix) << sent.err;
    // One warning and one answer: the failure is reported once, and the delivery is still
    // announced after it.
    EXPECT_EQ(count_of(sent.err, "\n"), 2u) << sent.err;
    EXPECT_EQ(masked_ids(sent.err.substr(sent.err.find('\n') + 1)), "kiv: delivered to b (message m…)\n");
    ASSERT_TRUE(agent->wait_for_out(msg_event("a", "still here"), 10000));
    const auto queued = run_kiv({"send", "c", "for later", "--from", "a", "-q", "--new-agent"}, home.options());
    EXPECT_EQ(queued.status, 0);
    // With -q the warning about the log is silenced too, and the message must still reach the
    // spool.
    EXPECT_EQ(queued.err, "");
    EXPECT_EQ(queued_messages("c"), (Spooled{{"a", "for later"}}));
    // The loop writes its log line after the event, so it gets time to try and fail before its
    // stderr is compared.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(agent->err(), agent_err) << "the loop spoke of the log";
    agent->kill();
}

// A write cut short (a full disk) leaves a fragment without its line feed; the next writer's whole
// line follows it on the same line of the file, and must still be shown.
TEST(KivLog, ATornFragmentCostsNoWholeRecord) {
    AgentHome home;
    const std::string first = R"({"logged_at":1001,"event":"live","from":"a","agent":"b","digest":"d1","bytes":5,"body":"first"})";
    const std::string second = R"({"logged_at":1002,"event":"live","from":"a","agent":"b","digest":"d2","bytes":6,"body":"second"})";
    const std::string third = R"({"logged_at":1003,"event":"live","from":"a","agent":"b","digest":"d3","bytes":5,"body":"third"})";
    // Breaks off inside a key and has no closing brace, so nothing in it can be shown as a record
    // of its own.
    const std::string torn = R"({"logged_at":1002,"event":"sent","message":"m00000000009","from":"a","ag)";
    // The body contains the text with which a record begins. A reader that looks for a later
    // record start in a line must not cut this whole record there.
    const std::string quoted = R"({"logged_at":1002,"event":"live","from":"a","agent":"b","digest":"dq","bytes":5,"body":"{\"logged_at\":"})";
    // Four lines in the file: a whole one, one with a fragment in front, one with two fragments in
    // front, and the quoted one. Each must give exactly one record.
    spit(log_file(home), first + "\n" + torn + second + "\n" + torn + torn + third + "\n" + quoted + "\n");
    const auto r = run_kiv({"log", "--json"}, home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> bodies;
    for (const auto& line : json_lines(r.out)) bodies.push_back(line.at("body").get<std::string>());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "third", "{\"logged_at\":"}));
}

// A folder by the log's name: reading it fails in one line, and a send pays one failed open for
// its record, not a second of retries.
TEST(KivLog, ALogThatIsAFolderIsAnErrorToReadAndCheapToSkip) {
    AgentHome home;
    fs::create_directories(log_file(home));
    const auto r = run_kiv({"log"}, home.options());
    // Status 1 marks a failed read; wrong arguments give 2 in the tests above.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "kiv: cannot read the message log " + platform::path_to_utf8(log_file(home)) + ": ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    // Measures a whole kiv process. Only the difference between two such times is used, which
    // takes out most of the cost of starting the program.
    const auto timed_send = [&](std::optional<std::string> log_max) {
        const auto start = std::chrono::steady_clock::now();
        const auto sent = run_kiv({"send", "b", "hi", "--from", "a", "-q", "--new-agent"},
                                  home.options({{"VYR_LOG_MAX", log_max}}));
        EXPECT_EQ(sent.status, 0) << sent.err;
        return std::chrono::steady_clock::now() - start;
    };
    // With the log turned off the send does no log work at all, which makes this the base for the
    // comparison.
    const auto without_log = timed_send("0");
    const auto with_folder = timed_send(std::nullopt);
    EXPECT_LT(with_folder - without_log, 2s);
    // Both sends must have queued their message: the one without a log and the one whose log could
    // not be opened.
    EXPECT_EQ(queued_messages("b"), (Spooled{{"a", "hi"}, {"a", "hi"}}));
}

// The follower knows the log file by what stays while it grows and is renamed (Windows: volume
// and file index; Wine moves a file's creation time on every append): every record once, across
// appends and rotations.
TEST(KivLog, FollowShowsEveryRecordOnceAcrossAppendsAndRotations) {
    AgentHome home;
    ScopedEnv env;
    // The test process appends the records, so it needs the same limit as the follower, or the
    // small size would never cause a rotation.
    env.set("VYR_LOG_MAX", "3K");
    KivChild follower({"log", "-f", "--json"}, home.options({{"VYR_LOG_MAX", "3K"}}));
    // -f starts at the end: a marker appended until one shows says the follower has read once.
    bool following = false;
    for (int i = 0; i < 60 && !following; ++i) {
        ASSERT_TRUE(common::append_log_record(common::message_record("live", "a", "b", "start")));
        following = follower.wait_for_out("\"body\":\"start\"", 1000);
    }
    ASSERT_TRUE(following) << follower.err();
    constexpr int kBatches = 8;
    constexpr int kBatch = 6;  // well below a generation: no two rotations between two looks
    std::vector<std::string> bodies;
    for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatch; ++i) {
            // The number is the index of the body, as the size is read before the new element is
            // added. The 150 dots make the records large: 48 of them hold over 7500 bytes of body,
            // more than twice the limit of 3K.
            bodies.push_back("record " + std::to_string(bodies.size()) + std::string(150, '.'));
            ASSERT_TRUE(common::append_log_record(common::message_record("live", "a", "b", bodies.back())));
        }
        // The follower must have caught up before the next batch is written, or several rotations
        // could pass between two of its looks. The closing quote makes sure the whole body has
        // arrived.
        ASSERT_TRUE(follower.wait_for_out("\"body\":\"" + bodies.back() + "\"", kStartMs)) << follower.out();
    }
    // Without a rotation the comparison below would only prove plain appending.
    ASSERT_TRUE(common::entry_exists(common::previous_log_path(home.home())));
    std::this_thread::sleep_for(1s);  // several more looks at an unchanged log
    follower.kill();
    (void)follower.wait_exit(30000);
    std::vector<std::string> shown;
    for (const auto& line : json_lines(follower.out())) {
        // The number of start markers depends on how long the follower took to begin, so they are
        // left out.
        if (line.at("body") != "start") shown.push_back(line.at("body").get<std::string>());
    }
    // One comparison finds a lost record, one shown twice and one out of order.
    EXPECT_EQ(shown, bodies);
}

// The size 0 means that no folder is created for the log, while the send itself works as usual.
// Reading is still a success, with the explanation on stderr so that stdout stays empty for a
// script.
TEST(KivLog, ZeroTurnsTheLogOff) {
    AgentHome home;
    const auto sent = run_kiv({"send", "b", "hi", "--from", "a", "-q", "--new-agent"}, home.options({{"VYR_LOG_MAX", "0"}}));
    EXPECT_EQ(sent.status, 0);
    EXPECT_FALSE(common::entry_exists(home.home() / "log"));
    const auto r = run_kiv({"log"}, home.options({{"VYR_LOG_MAX", "0"}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: the message log is off (VYR_LOG_MAX=0); nothing new is recorded\n");
}

TEST(KivLog, FollowPrintsLinesAsTheyAreWritten) {
    AgentHome home;
    // Gives the log one line and b's spool its row 1 before the follower starts.
    ASSERT_EQ(run_kiv({"send", "b", "before", "--from", "a", "-q", "--new-agent"}, home.options()).status, 0);
    // -f alone starts at the end; -n 1 shows the one line before it.
    KivChild follower({"log", "-f", "-n", "1"}, home.options());
    ASSERT_TRUE(follower.wait_for_out("\"before\"\n", kStartMs)) << follower.err();
    // Goes without --new-agent: b has a spool from the first send, though it has still never run,
    // and so the reason shown stays "never ran here".
    const auto sent = run_kiv({"send", "b", "after", "--from", "a"}, home.options());
    const std::string id = message_id_in(sent.err);
    ASSERT_FALSE(id.empty()) << sent.err;
    // Row 2, because "before" still lies in row 1 of the spool: no agent has run to take it.
    EXPECT_TRUE(follower.wait_for_out(id + "  a → b  sent: queued: never ran here (row 2)  \"after\"\n", kStartMs))
        << follower.out();
    follower.kill();
    (void)follower.wait_exit(30000);
}

// Unset and empty both give the default, while "0" is a real value that turns the log off. The
// suffixes count in steps of 1024, so 64k is 65536.
TEST(KivLog, ParsesTheSizeSetting) {
    const struct {
        std::optional<std::string> text;
        // An empty limit means that the text was rejected: a suffix without a number, a sign, a
        // fraction or a word.
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {std::nullopt, common::kDefaultLogMax}, {"", common::kDefaultLogMax}, {"0", 0}, {"4096", 4096},
        {"64k", 65536}, {"2M", 2 * 1024 * 1024}, {"1G", 1024ULL * 1024 * 1024}, {"M", std::nullopt},
        {"-1", std::nullopt}, {"1.5M", std::nullopt}, {"ten", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(unset)"));
        EXPECT_EQ(common::parse_log_max(c.text), c.limit);
    }
}

}  // namespace
}  // namespace vyr::test
