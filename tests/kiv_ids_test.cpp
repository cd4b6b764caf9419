// Which ids kiv accepts, reading that leaves a home as it was, kiv stop of an agent that is not
// running, kiv forget and prune, the default home on Linux and errors that say what went wrong;
// all through the real kiv program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/home_lookup.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/perch.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using platform::path_to_utf8;
using Json = nlohmann::ordered_json;

// Upper limit in milliseconds for a child process to start or to end, shared by the tests below.
constexpr int kStartMs = 30000;


// Fills the "{id}" arguments of a copy, so one table of commands can be run with every id in turn.
std::vector<std::string> with_id(const std::vector<std::string>& pattern, const std::string& id) {
    std::vector<std::string> args = pattern;
    std::replace(args.begin(), args.end(), std::string("{id}"), id);
    return args;
}

// Looks every 20 ms for at most 20 s. A timeout is not reported to the caller, so a process that
// lives on shows only in the checks that follow.
void wait_until_gone(std::uint32_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A loop killed the way a crash ends it: its perch, record, ready marker and registry row stay.
std::uint32_t crashed_agent(const AgentHome& home, const std::string& id) {
    auto agent = home.start_poll(id);
    // The kill must wait until the loop is listening; an earlier one could leave an agent that has
    // not registered yet, which is not the state the callers need.
    EXPECT_TRUE(wait_until_listening(id, kStartMs)) << agent->err();
    // Read now, because the child object is released before the process id is waited for and
    // returned.
    const std::uint32_t pid = agent->pid();
    // The exit is then waited for so that the child is reaped. Until that happens, its process id
    // could still read as alive on Linux and the agent would seem to be running.
    agent->kill();
    (void)agent->wait_exit(kStartMs);
    agent.reset();
    wait_until_gone(pid);
    return pid;
}

// Writes to the spool from this process, without running kiv send. The texts are numbered from 0,
// so a count of 2 queues "waiting 0" and "waiting 1". ASSERT leaves only this helper, so the
// calling test goes on after a failure.
void queue_for(const std::string& id, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(common::spool_message(id, "bob", "waiting " + std::to_string(i), common::kivery_dir()));
    }
}

TEST(KivIds, NewIdsOnTheCommandLineFollowTheTighterRule) {
    // Like the table for ids that are no plain file name, but with forget added: 8 commands, each
    // run with all 11 ids.
    const std::vector<std::vector<std::string>> commands = {
        {"poll", "{id}", "msg"},      {"send", "{id}", "hi"}, {"send", "b", "hi", "--from", "{id}"},
        {"pulse", "add", "{id}", "--in", "5", "m"}, {"pulse", "list", "{id}"}, {"peek", "{id}"},
        {"stop", "{id}"},             {"forget", "{id}"},
    };
    // Every message opens by saying that the home has no such agent, because the tighter rule
    // binds new ids only. Ids a home already stores have a test of their own below.
    const std::string start = "this home has no agent by that name, and ";
    const std::string only = start + "a new id may hold only letters, digits, - _ and ., not ";
    // The message quotes the first character that is not allowed as a whole UTF-8 sequence, not as
    // a single byte: in the café row the é passes and the dash after it is named. The length is
    // counted in bytes, and 129 is one over the limit.
    const struct {
        std::string id;
        std::string problem;
    } ids[] = {
        {"a b", only + "a space"},
        {".hidden", start + "it must not start with ."},
        {"x;rm", only + ";"},
        {"alpha,beta", only + ", (name one agent per command)"},
        {"beta@node", only + "@ (an address id@node needs a home that has joined a fleet)"},
        {"all!", only + "!"},
        {"caf\xC3\xA9\xE2\x80\x93x", only + "\xE2\x80\x93"},
        {"smile\xF0\x9F\x98\x80", only + "\xF0\x9F\x98\x80"},
        {std::string(129, 'a'), start + "it is 129 bytes long; a new id may have at most 128"},
        // Decomposed spellings (NFD) of café and 하: as new ids they would be second agents beside
        // the composed ones.
        {"cafe\xCC\x81", start + "it is spelled with a combining mark (U+0301); a new id must be written in composed "
                                 "form (NFC), such as \xC3\xA9 rather than e and U+0301"},
        {"\xE1\x84\x92\xE1\x85\xA1", start + "it is spelled with a combining mark (U+1161); a new id must be written in "
                                         "composed form (NFC), such as \xC3\xA9 rather than e and U+0301"},
    };
    for (const auto& command : commands) {
        for (const auto& c : ids) {
            const auto args = with_id(command, c.id);
            SCOPED_TRACE(testing::PrintToString(args));
            Untouched place;
            const auto r = run_kiv(args, place.options());
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // The id comes back byte for byte as it was given, with spaces and characters outside
            // ASCII unchanged.
            EXPECT_EQ(r.err, "kiv: invalid agent id \"" + c.id + "\": " + c.problem + "\n");
            EXPECT_TRUE(place.still_untouched());
        }
    }
}

TEST(KivIds, LettersAndDigitsOfAnyScriptMakeNewIds) {
    SandboxHome home;
    // The counterpart of the refused ids: composed letters from several scripts, - _ and . inside
    // a name, and a name of exactly 128 bytes, the longest allowed.
    for (const std::string& id : std::vector<std::string>{"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xCE\xA9mega", "v1.2", "agent_7", "mid-iter",
                                 "a.b-c_d", std::string(128, 'z')}) {
        SCOPED_TRACE(id);
        // pulse add suits this check because it needs no running agent and leaves a file named
        // after the id. The flag --new-agent goes with it since this home does not know the names
        // yet.
        const auto r = run_kiv({"pulse", "add", id, "--in", "5m", "stretch", "--new-agent"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The name goes through path_from_utf8, because a path built from a plain string on
        // Windows is read in the system code page and would miss the names outside ASCII.
        EXPECT_TRUE(fs::exists(home.root() / "vyr" / "pulses" / platform::path_from_utf8(id + ".json")));
    }
}

// Ids a home stores already, under the old looser rule, stay reachable by every command.
TEST(KivIds, StoredIdsThatBreakTheRuleKeepWorkingForEveryCommand) {
    SandboxHome home;
    // Each of these breaks the rule for new ids in its own way: a space, a leading dot, a
    // semicolon and an @.
    for (const std::string id : {"a b", ".hidden", "x;y", "beta@node"}) {
        SCOPED_TRACE(id);
        // An empty perch folder is enough to make the id one the home knows, so the send that
        // follows works without --new-agent.
        fs::create_directories(common::perch_dir(id));
        const auto sent = run_kiv({"send", id, "hello", "--from", "bob"});
        EXPECT_EQ(sent.status, 0) << sent.err;
        const auto peeked = run_kiv({"peek", id, "--json"});
        EXPECT_EQ(peeked.status, 0) << peeked.err;
        EXPECT_EQ(Json::parse(peeked.out).size(), 1u) << peeked.out;
        // Here the odd id is the sender. The flag is for bob, who has only sent so far and has no
        // perch in the first round.
        EXPECT_EQ(run_kiv({"send", "bob", "reply", "--from", id, "--new-agent"}).status, 0);
        EXPECT_EQ(run_kiv({"pulse", "add", id, "--in", "5m", "x"}).status, 0);
        EXPECT_EQ(run_kiv({"pulse", "list", id}).status, 0);
        // Status 1 with "not running" shows that the id got past the id check; a refused id would
        // end with status 2.
        const auto stopped = run_kiv({"stop", id});
        EXPECT_EQ(stopped.status, 1);
        EXPECT_EQ(stopped.err, "kiv: " + id + " is not running; nothing to stop\n");
        // The hello sent above was never delivered to a loop, and forget refuses an agent with
        // waiting mail unless it is forced.
        const auto forgotten = run_kiv({"forget", id, "--force"});
        EXPECT_EQ(forgotten.status, 0) << forgotten.err;
        EXPECT_EQ(forgotten.out, "forgot " + id + "\n");
        // Both traces must go: the perch made at the top of the loop and the pulse file that pulse
        // add wrote.
        EXPECT_FALSE(common::entry_exists(common::perch_dir(id)));
        EXPECT_FALSE(common::entry_exists(common::pulses_dir() / platform::path_from_utf8(id + ".json")));
    }
}

TEST(KivIds, ReadingAndRefusingCreateNothing) {
    // Asking about one unknown agent is an error with status 1, while a listing that finds nothing
    // is a success with status 0. With --json, listings still print "[]" so that a script can
    // parse them; peek of an unknown agent prints nothing.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"peek", "alpah"}, 1, "", "kiv: no agent alpah in this home (kiv agents lists them)\n"},
        {{"peek", "alpah", "--json"}, 1, "", "kiv: no agent alpah in this home (kiv agents lists them)\n"},
        {{"pulse", "list", "alpah", "--json"}, 1, "[]\n", "kiv: no agent alpah in this home (kiv agents lists them)\n"},
        {{"agents", "--json"}, 0, "[]\n", ""},
        {{"forget", "alpah"}, 1, "", "kiv: no agent alpah in this home\n"},
        {{"prune"}, 0, "", "kiv: nothing to prune\n"},
        {{"prune", "--json"}, 0, "[]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Untouched place;
        const auto r = run_kiv(c.args, place.options());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(place.still_untouched());
    }
}

TEST(KivStop, AnAgentThatIsNotRunningIsAnErrorAndGetsNoStopRequest) {
    AgentHome home;
    // The process id is kept to compare with the one kiv stop reports for the dead loop.
    const std::uint32_t pid = crashed_agent(home, "delta");
    // A stop request is a file named .stop in the agent's perch, so its absence shows that none
    // was made.
    const fs::path marker = common::perch_dir("delta") / ".stop";

    const auto r = run_kiv({"stop", "delta"}, home.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: delta is not running; nothing to stop\n");
    EXPECT_FALSE(common::entry_exists(marker));

    // With --wait the answer is the same, since there is no loop to wait for. The JSON goes to
    // stdout and the sentence still goes to stderr.
    const auto json = run_kiv({"stop", "delta", "--json", "--wait"}, home.options());
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, "kiv: delta is not running; nothing to stop\n");
    const auto answer = Json::parse(json.out);
    EXPECT_EQ(answer["agent"], "delta");
    EXPECT_EQ(answer["outcome"], "not_running");
    // The record left by the killed loop still holds its process id, and the answer reports that
    // one.
    EXPECT_EQ(answer["pid"], pid);
    // The two times differ from run to run, so only their types are checked.
    EXPECT_TRUE(answer["answered_at"].is_number_integer());
    EXPECT_TRUE(answer["answered_time"].is_string());
    EXPECT_FALSE(common::entry_exists(marker));

    // The next start runs on rather than taking a request meant for nobody.
    auto again = home.start_poll("delta", {}, {{"VYR_TRACE", "1"}});
    ASSERT_TRUE(wait_until_turning(*again, kStartMs)) << again->err();
    // Merely starting would not prove enough, because a leftover request might be taken a little
    // later; three more turns show that the loop keeps going.
    ASSERT_TRUE(wait_for_more_turns(*again, 3, 10000)) << again->err();
    // A wait of 0 ms only looks: no status yet means that the loop is still running.
    EXPECT_FALSE(again->wait_exit(0));
    // Started beside the test instead of through run_kiv, which would hold the test until stop
    // returns, while stop is waiting for a loop that this test has to reap.
    KivChild stopper({"stop", "delta", "--wait"}, home.options());
    EXPECT_EQ(again->wait_exit(kStartMs), 0) << again->err();
    EXPECT_EQ(stopper.wait_exit(kStartMs), 0) << stopper.err();
}

TEST(KivStop, WaitReturnsOnceTheLoopHasEnded) {
    // Both forms of output get a fresh home, since the first round ends the only agent in it.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        AgentHome home;
        auto agent = home.start_poll("halt");
        ASSERT_TRUE(wait_until_listening("halt", kStartMs)) << agent->err();
        std::vector<std::string> args{"stop", "halt", "--wait"};
        if (json) args.push_back("--json");
        KivChild stopper(args, home.options());
        // The loop is our child: reaping it lets its id read as ended.
        ASSERT_EQ(agent->wait_exit(kStartMs), 0) << agent->err();
        // Only after the loop has been reaped can this wait succeed, so the two waits must keep
        // their order.
        ASSERT_EQ(stopper.wait_exit(kStartMs), 0) << stopper.err();
        // The sentence on stderr is the same in both forms; --json only adds the answer on stdout.
        EXPECT_EQ(stopper.err(), "kiv: halt has stopped\n");
        if (json) {
            const auto answer = Json::parse(stopper.out());
            EXPECT_EQ(answer["outcome"], "stopped");
            EXPECT_EQ(answer["pid"], agent->pid());
        } else {
            EXPECT_EQ(stopper.out(), "");
        }
        // A request left behind would be waiting for the next loop started under this id.
        EXPECT_FALSE(common::entry_exists(common::perch_dir("halt") / ".stop"));
    }
}

TEST(KivStop, WaitGivesUpAfterTheTimeoutAndLeavesTheRequest) {
    AgentHome home;
    // A listener of this process: registered and alive, and it never takes a stop request.
    auto held = bound_listener("held");
    // The request is a file inside the perch, and this listener is no kiv loop, so the folder is
    // made by hand.
    fs::create_directories(common::perch_dir("held"));
    const auto start = std::chrono::steady_clock::now();
    // --timeout alone, without --wait, makes stop wait too.
    const auto r = run_kiv({"stop", "held", "--timeout", "1"}, home.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: held has not stopped within 1 s; the stop request stays in place\n");
    // Only the lower limit is checked, so a slow machine does not fail the test. The steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(common::entry_exists(common::perch_dir("held") / ".stop"));

    // A value that is no number is a usage error with status 2, unlike the timeout above, which
    // ends with status 1.
    const auto bad = run_kiv({"stop", "held", "--timeout", "soon"}, home.options());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "kiv: --timeout must be a whole number from 0 to 86400, not \"soon\"\n");
}

TEST(KivForget, RemovesACrashedAgentsPerchPulsesAndRegistryRow) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        AgentHome home;
        crashed_agent(home, "old");
        // Gives the crashed agent a pulse file, so that forget has one to remove and reports
        // "pulses":1 below.
        ASSERT_EQ(run_kiv({"pulse", "add", "old", "--in", "1h", "later"}, home.options()).status, 0);

        std::vector<std::string> args{"forget", "old"};
        if (json) args.push_back("--json");
        const auto r = run_kiv(args, home.options());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (json) {
            // The whole answer is compared, so an added or missing field fails. Json is the
            // ordered kind, which makes the order of the keys count as well.
            EXPECT_EQ(Json::parse(r.out), Json::parse(R"([{"agent":"old","outcome":"forgotten","why":null,"queued":0,"pulses":1}])"));
        } else {
            EXPECT_EQ(r.out, "forgot old\n");
        }
        EXPECT_FALSE(common::entry_exists(common::perch_dir("old")));
        EXPECT_FALSE(common::entry_exists(common::pulses_dir() / "old.json"));
        // The lock file beside the pulse file belongs to the agent too and must not stay behind.
        EXPECT_FALSE(common::entry_exists(common::pulses_dir() / "old.json.lock"));
        // The killed loop could not remove its own registry row, so an empty lookup shows that
        // forget did it.
        EXPECT_FALSE(common::lookup_address("old", common::kivery_dir()));
        EXPECT_EQ(run_kiv({"agents", "--json"}, home.options()).out, "[]\n");
        // Nothing of the agent's is left aside either.
        for (const auto& entry : fs::directory_iterator(home.home())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".forgetting")) << entry.path();
        }
    }
}

TEST(KivForget, RefusesARunningAgentAndOneWithMailUnlessForced) {
    AgentHome home;
    // The listener lives in this process, so the process id in the messages is that of the test
    // itself. The variable must stay in scope to keep busy1 running.
    auto running = bound_listener("busy1");
    fs::create_directories(common::perch_dir("busy1"));
    fs::create_directories(common::perch_dir("mail"));
    queue_for("mail", 2);
    // --force gives up waiting mail but does not override a running agent, so the first two rows
    // expect the same message. The outcome is the word the JSON form uses for the same refusal.
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::string outcome;
    } cases[] = {
        {{"forget", "busy1"},
         "kiv: busy1 is running (pid " + std::to_string(platform::current_pid()) +
             "); stop it first: kiv stop busy1 --wait\n",
         "running"},
        {{"forget", "busy1", "--force"},
         "kiv: busy1 is running (pid " + std::to_string(platform::current_pid()) +
             "); stop it first: kiv stop busy1 --wait\n",
         "running"},
        {{"forget", "mail"}, "kiv: mail has 2 undelivered messages (kiv peek mail); --force forgets them too\n", "has_mail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_kiv(c.args, home.options());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The same command can run a second time because a refusal changes nothing, so the JSON
        // form meets the same state.
        auto json_args = c.args;
        json_args.push_back("--json");
        const auto j = run_kiv(json_args, home.options());
        EXPECT_EQ(j.status, 1);
        EXPECT_EQ(Json::parse(j.out)[0]["outcome"], c.outcome);
    }
    // After six refused runs the registry row and both messages must still be there.
    EXPECT_TRUE(common::lookup_address("busy1", common::kivery_dir()));
    EXPECT_EQ(queued_messages("mail").size(), 2u);

    // Several at once: each is answered, and one refusal makes the status 1.
    const auto both = run_kiv({"forget", "mail", "busy1", "--force"}, home.options());
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, "forgot mail\n");
    // The refusal of busy1 does not undo or block the removal of mail in the same command.
    EXPECT_FALSE(common::entry_exists(common::perch_dir("mail")));
    EXPECT_TRUE(common::entry_exists(common::perch_dir("busy1")));
}

// A message queued between forget's look and its removal was not seen, so it is not given up:
// the forget is held at that moment (test build of kiv), the message comes, and the perch stays.
TEST(KivForget, AMessageQueuedWhileForgettingKeepsThePerch) {
    AgentHome home;
    // The agent has to be dead and without mail, or forget would refuse it before it reached the
    // pause.
    crashed_agent(home, "late");
    // This folder carries the handshake: the child creates "reached" when it is held, and the test
    // writes "go" to let it continue.
    TempDir pause;
    KivOptions options = home.options({{"KIV_TEST_PAUSE_AT", "forget-looked"},
                                       {"KIV_TEST_PAUSE_DIR", platform::path_to_utf8(pause.path())}});
    options.program = program_beside_tests("kiv_test_points");
    KivChild forget({"forget", "late"}, options);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop also ends after 30 s, and the check behind it then fails with the child's stderr
    // instead of hanging the test.
    while (!fs::exists(pause.path() / "reached") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(pause.path() / "reached")) << forget.err();
    // The message must be queued before "go" is written; in the other order forget could finish
    // first and the test would no longer hit the moment it is about.
    queue_for("late", 1);
    ASSERT_TRUE(common::write_empty_file(pause.path() / "go"));

    EXPECT_EQ(forget.wait_exit(30000), 1);
    EXPECT_EQ(forget.out(), "");
    EXPECT_EQ(forget.err(), "kiv: a message for late arrived while it was being forgotten; nothing was removed\n");
    // Nothing was removed means all of it: the new message is still queued and the registry row
    // still leads to the agent.
    EXPECT_EQ(queued_messages("late").size(), 1u);
    EXPECT_TRUE(common::lookup_address("late", common::kivery_dir()));
}

TEST(KivPrune, ForgetsOnlyAgentsThatAreNotRunningAndHaveNothingWaiting) {
    AgentHome home;
    // Five agents cover the cases: live is running, mail has a message, timed has only a pulse,
    // crashed was killed, and typo is an empty perch. The last two are the ones to be forgotten.
    auto running = bound_listener("live");
    fs::create_directories(common::perch_dir("live"));
    fs::create_directories(common::perch_dir("mail"));
    queue_for("mail", 1);
    ASSERT_EQ(run_kiv({"pulse", "add", "timed", "--in", "1h", "x", "--new-agent"}, home.options()).status, 0);
    crashed_agent(home, "crashed");
    fs::create_directories(common::perch_dir("typo"));

    // The dry run must name the same agents as the real run below and leave their perches in
    // place.
    const auto dry = run_kiv({"prune", "--dry-run"}, home.options());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "would forget crashed\nwould forget typo\n");
    EXPECT_EQ(dry.err, "");
    EXPECT_TRUE(common::entry_exists(common::perch_dir("crashed")));
    EXPECT_TRUE(common::entry_exists(common::perch_dir("typo")));

    const auto r = run_kiv({"prune", "--json"}, home.options());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto answer = Json::parse(r.out);
    // Exactly two answers: agents that are kept are not listed in the JSON.
    ASSERT_EQ(answer.size(), 2u) << r.out;
    EXPECT_EQ(answer[0]["agent"], "crashed");
    EXPECT_EQ(answer[1]["agent"], "typo");
    EXPECT_EQ(answer[1]["outcome"], "forgotten");
    for (const std::string gone : {"crashed", "typo"}) EXPECT_FALSE(common::entry_exists(common::perch_dir(gone)));
    for (const std::string kept : {"live", "mail"}) EXPECT_TRUE(common::entry_exists(common::perch_dir(kept)));
    // timed never ran and nobody wrote to it, so its waiting pulse alone keeps it.
    EXPECT_TRUE(common::entry_exists(common::pulses_dir() / "timed.json"));
    EXPECT_FALSE(common::lookup_address("crashed", common::kivery_dir()));

    // The second run finds nothing more and counts what stays: live, mail and timed make the 3 in
    // the message.
    const auto again = run_kiv({"prune"}, home.options());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "kiv: nothing to prune (3 kept: running, or with messages or pulses waiting)\n");
}

TEST(KivHome, OnLinuxTheDefaultHomeIsTheXdgDataFolder) {
    if (on_windows()) GTEST_SKIP() << "Windows keeps its LOCALAPPDATA home";
    TempDir dir;
    const fs::path xdg = dir.path() / "xdg";
    const fs::path user = dir.path() / "user";
    // Only an absolute XDG_DATA_HOME counts. A relative, empty or unset one falls back to
    // .local/share below HOME. In this table nullopt unsets a variable, which differs from setting
    // it to an empty text.
    const struct {
        const char* what;
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        fs::path expected;
    } cases[] = {
        {"XDG_DATA_HOME", path_to_utf8(xdg), path_to_utf8(user), xdg / "vyr"},
        {"a relative XDG_DATA_HOME is ignored", "rel", path_to_utf8(user), user / ".local" / "share" / "vyr"},
        {"an empty XDG_DATA_HOME is ignored", "", path_to_utf8(user), user / ".local" / "share" / "vyr"},
        {"no XDG_DATA_HOME", std::nullopt, path_to_utf8(user), user / ".local" / "share" / "vyr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // VYR_HOME is unset so that it cannot decide the home. LOCALAPPDATA names a folder that
        // must never appear on Linux, and the child starts in dir, so a relative "rel" that was
        // used after all would show up there.
        KivOptions options{{{"VYR_HOME", std::nullopt},
                            {"LOCALAPPDATA", path_to_utf8(dir.path() / "never")},
                            {"XDG_DATA_HOME", c.xdg_data_home},
                            {"HOME", c.home}},
                           dir.path(), "", std::nullopt};
        const auto r = run_kiv({"pulse", "add", "a", "--in", "5m", "x", "--new-agent"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(c.expected / "pulses" / "a.json"));
        // Three rows expect the same folder, so a file left by one of them would let the next pass
        // without having written anything.
        fs::remove_all(c.expected);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "never"));
    EXPECT_FALSE(fs::exists(dir.path() / "rel"));

    // With neither variable there is nothing to build a home from, so kiv must fail with status 1
    // and not choose a folder itself.
    KivOptions none{{{"VYR_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
                    dir.path(), "", std::nullopt};
    const auto r = run_kiv({"pulse", "add", "a", "--in", "5m", "x", "--new-agent"}, none);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "HOME or VYR_HOME must be set: neither names a folder for the tool's home\n");
}

TEST(KivHome, AFolderThatCannotBeMadeIsNamedWithTheCauseInWords) {
    TempDir dir;
    const fs::path file = dir.path() / "plain";
    // A plain file stands where a folder is needed, which makes creation fail for every user,
    // whatever their permissions.
    spit(file, "x");
    const std::string is_file = path_to_utf8(file) + " is a file, not a folder\n";
    // Each message names the folder that was wanted and then the file in its way. In the last row
    // that file lies two levels above the home, and the home itself is what cannot be made, before
    // kivery is reached.
    const struct {
        fs::path home;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {file, {"send", "a", "hi", "--new-agent"},
         "Failed to create kivery directory: cannot create " + path_to_utf8(file / "kivery") + ": " + is_file},
        {file, {"pulse", "add", "a", "--in", "5m", "x", "--new-agent"},
         "Failed to create pulse directory: cannot create " + path_to_utf8(file / "pulses") + ": " + is_file},
        {file / "sub" / "home", {"send", "a", "hi", "--new-agent"},
         "Failed to create VYR_HOME directory: cannot create " + path_to_utf8(file / "sub" / "home") + ": " + is_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        KivOptions options{{{"VYR_HOME", path_to_utf8(c.home)}}, dir.path(), "", std::nullopt};
        const auto r = run_kiv(c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(KivHome, ARelativeHomeIsMadeAbsoluteOnceForTheProcessAndItsChildren) {
    // The function changes the environment of the process that calls it, so it is called here
    // directly instead of through kiv.
    ScopedEnv env;
    env.set("VYR_HOME", "rel/home");
    common::settle_relative_home();
    EXPECT_EQ(platform::path_from_utf8(*platform::env_text("VYR_HOME")), (fs::current_path() / "rel" / "home").lexically_normal());
    // An absolute home must come out exactly as it went in, so calling the function again changes
    // nothing.
    const std::string absolute = path_to_utf8(fs::current_path() / "abs");
    env.set("VYR_HOME", absolute);
    common::settle_relative_home();
    EXPECT_EQ(platform::env_text("VYR_HOME"), absolute);

    // Through kiv: the relative home is the folder below the one kiv starts in.
    AgentHome home;
    // The child starts in the work folder, so "relhome" must turn up there and not below the
    // folder this test runs in.
    const auto r = run_kiv({"pulse", "add", "a", "--in", "5m", "x", "--new-agent"},
                           home.options({{"VYR_HOME", "relhome"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(home.work() / "relhome" / "pulses" / "a.json"));
}

}  // namespace
}  // namespace vyr::test
