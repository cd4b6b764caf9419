// Ids a person types: one the home has never seen is refused rather than made into an agent,
// unknown ones are said with the next step, several may be named at once, and a message keeps
// the one id kiv send printed. Run through the real kiv program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kivery.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test builds its own home, starts kiv with arguments and compares exit status, output and
// error text with fixed strings. Refusals go through one helper, which seeds alpha and beta, lists
// the home before and after the command and demands that both lists agree. Message ids differ from
// run to run, so masked_ids blanks them before a comparison, and message_id_in picks one out where
// the id itself matters. In the refusals, status 1 means that an id is not known and status 2 that
// the command line itself is wrong.
constexpr int kStartMs = 20000;

// Every entry of the home, so that a refusal can be shown to have created nothing.
std::vector<std::string> home_entries(const fs::path& home) {
    std::vector<std::string> entries;
    // A missing home counts as an empty list; the recursive iterator would throw on a path that
    // does not exist.
    if (!fs::exists(home)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        // Relative paths with forward slashes read the same on every platform. Only names are
        // kept, so the list shows files that appear or vanish, not a change of contents.
        entries.push_back(entry.path().lexically_relative(home).generic_string());
    }
    // Directory iteration has no fixed order, so two lists of an unchanged home could differ
    // without the sort.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A home that knows alpha and beta: each has a perch with mail waiting.
void two_known_agents(const AgentHome& home) {
    for (const std::string id : {"alpha", "beta"}) {
        // The home knows neither id at first, hence --new-agent. A failed ASSERT_EQ leaves this
        // helper only, and the calling test runs on.
        ASSERT_EQ(run_kiv({"send", id, "hello", "--new-agent", "-q"}, home.options()).status, 0);
    }
}

// Runs the command in a home that knows alpha and beta, and checks its refusal left the home as it was.
void expect_refused_leaving_home(const std::vector<std::string>& args, int status, const std::string& err) {
    // Many cases share these checks, so a failure has to print the arguments it belongs to.
    SCOPED_TRACE(testing::PrintToString(args));
    AgentHome home;
    two_known_agents(home);
    // Taken after the seeding sends and before the command, so that what the seeding made is in
    // both lists.
    const auto before = home_entries(home.home());
    const auto r = run_kiv(args, home.options());
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(home_entries(home.home()), before) << "a refusal changed the home";
}

// A swapped letter (alpah), another case (Beta) and an added letter (alphaa) are near a known id
// and get a suggestion; gamma and nosuch are near none and get the pointer to kiv agents. In
// beta,alpah one unknown id fails the whole send: the error has no line for beta, though beta is
// known.
TEST(KivUnseenAgent, AnIdTheHomeNeverSawIsRefusedAndNothingIsMade) {
    // The same hint ends up in parentheses after a suggestion and behind a semicolon where there
    // is none.
    const std::string flag_hint = "for a new agent that will start later, add --new-agent";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"send", "alpah", "hi", "--from", "beta"},
         "kiv: no agent alpah in this home; did you mean alpha? (" + flag_hint + ")\n"},
        {{"send", "Beta", "hi"}, "kiv: no agent Beta in this home; did you mean beta? (" + flag_hint + ")\n"},
        {{"send", "gamma", "hi"}, "kiv: no agent gamma in this home (kiv agents lists them); " + flag_hint + "\n"},
        {{"send", "--to", "beta,alpah", "hi"},
         "kiv: no agent alpah in this home; did you mean alpha? (" + flag_hint + ")\n"},
        {{"pulse", "add", "nosuch", "--in", "1h", "x"},
         "kiv: no agent nosuch in this home (kiv agents lists them); " + flag_hint + "\n"},
        {{"pulse", "add", "alphaa", "--in", "1h", "x"},
         "kiv: no agent alphaa in this home; did you mean alpha? (" + flag_hint + ")\n"},
    };
    for (const auto& c : cases) {
        // Where file names ignore case, Beta is beta.
        if (!(on_windows() && c.args.at(1) == "Beta")) expect_refused_leaving_home(c.args, 1, c.err);
    }
}

TEST(KivUnseenAgent, NewAgentQueuesForAnAgentThatStartsLater) {
    const struct {
        std::string id;
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {"gamma", {"send", "gamma", "welcome", "--new-agent", "--from", "alpha"},
         "kiv: gamma has never run in this home; queued for when it starts (message m…)\n", ""},
        {"alphaa", {"send", "alphaa", "welcome", "--new-agent", "--from", "alpha"},
         "kiv: alphaa has never run in this home; queued for when it starts (message m…)\n", ""},
        {"gamma", {"pulse", "add", "gamma", "--new-agent", "--in", "1h", "wake"}, "", "added pulse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        AgentHome home;
        // A fresh home for each case: gamma comes up twice and has to be unseen both times.
        two_known_agents(home);
        const auto r = run_kiv(c.args, home.options());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(masked_ids(r.err), c.err);
        // Here out is only the beginning of the line, since the number and the due time follow it.
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        // Once it holds something, the agent is known: no flag is needed any more.
        const auto again = run_kiv({"send", c.id, "again", "-q"}, home.options());
        // The agent has not run in between, so a queued message or a pending pulse alone makes its
        // id known.
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// None of these commands can make an agent, so their text leaves out the --new-agent hint. The log
// forms also name the log as a place where the id was looked for. With --json a refusal still
// leaves stdout empty instead of printing an empty array.
TEST(KivUnknownAgent, LookupsOfAnUnknownIdSaySoWithTheNextStep) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"peek", "nosuch"}, "kiv: no agent nosuch in this home (kiv agents lists them)\n"},
        {{"peek", "nosuch", "--json"}, "kiv: no agent nosuch in this home (kiv agents lists them)\n"},
        {{"stop", "nosuch"}, "kiv: no agent nosuch in this home (kiv agents lists them)\n"},
        {{"log", "--agent", "nosuch"}, "kiv: no agent nosuch in this home or its log (kiv agents lists them)\n"},
        {{"log", "--to", "nosuch"}, "kiv: no agent nosuch in this home or its log (kiv agents lists them)\n"},
        {{"log", "--from", "nosuch"}, "kiv: no agent nosuch in this home or its log (kiv agents lists them)\n"},
    };
    for (const auto& c : cases) expect_refused_leaving_home(c.args, 1, c.err);
}

TEST(KivSeveralAgents, SendGivesEachRecipientItsOwnMessageAndLine) {
    AgentHome home;
    two_known_agents(home);
    // Here alpha is named twice, in the list and by a second --to, and must still get one message
    // and one line. The sender gamma has no perch in this home, which is no obstacle: only
    // recipients have to be known.
    const auto r = run_kiv({"send", "--to", "alpha,beta", "--to", "alpha", "standup", "--from", "gamma"},
                           home.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(masked_ids(r.err),
              "kiv: alpha has never run in this home; queued for when it starts (message m…)\n"
              "kiv: beta has never run in this home; queued for when it starts (message m…)\n");
    // The first line belongs to alpha and the rest to beta, so the next check compares the ids of
    // the two messages.
    const auto ids = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(message_id_in(ids), message_id_in(r.err.substr(r.err.find('\n') + 1)));
    // The seeding already left a hello in each queue, so the new message is looked for at the end.
    EXPECT_EQ(queued_messages("alpha").back(), (std::pair<std::string, std::string>{"gamma", "standup"}));
    EXPECT_EQ(queued_messages("beta").back(), (std::pair<std::string, std::string>{"gamma", "standup"}));

    // With --json the notes on stderr give way to one array element per recipient, in the order
    // they were named.
    const auto json = run_kiv({"send", "--to", "alpha,beta", "--json", "again", "--from", "gamma"}, home.options());
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    const auto answers = Json::parse(json.out);
    // Must be fatal: indexing a const array past its end is undefined in the JSON library.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["agent"], "alpha");
    EXPECT_EQ(answers[1]["agent"], "beta");
    EXPECT_NE(answers[0]["id"], answers[1]["id"]);
}

// Recipients come from the first word or from --to and --all, not from both. After --to alpha, the
// words "two words" could be an id and a message or a message without its quotes, so kiv refuses
// instead of guessing.
TEST(KivSeveralAgents, AMessageIsNeverTakenForAnId) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"send", "--to", "alpha", "two", "words"},
         "kiv: with --to or --all, give only the message: kiv send --to a,b \"text\" (see kiv send --help)\n"},
        {{"send", "--to", "alpha"}, "kiv: send needs the message after --to or --all (see kiv send --help)\n"},
        {{"send", "--to", "alpha", "--all", "x"}, "kiv: send takes --to or --all, not both (see kiv send --help)\n"},
        {{"send", "alpha"}, "kiv: send needs a recipient and a message: kiv send <to> <body> (see kiv send --help)\n"},
        {{"stop"}, "kiv: stop needs an agent id, or --all (see kiv stop --help)\n"},
        {{"stop", "alpha", "--all"}, "kiv: stop takes agent ids or --all, not both (see kiv stop --help)\n"},
    };
    // The one agent named here, alpha, is known, so status 2 can only come from the shape of the
    // command.
    for (const auto& c : cases) expect_refused_leaving_home(c.args, 2, c.err);
}

TEST(KivSeveralAgents, StopAndSendReachEveryRunningAgent) {
    AgentHome home;
    auto a = home.start_poll("w2");
    auto b = home.start_poll("w10");
    // Both loops must be listening before the send; a message sent earlier could be queued instead
    // of delivered.
    ASSERT_TRUE(wait_until_listening("w2", kStartMs)) << a->err();
    ASSERT_TRUE(wait_until_listening("w10", kStartMs)) << b->err();

    const auto sent = run_kiv({"send", "--all", "to all", "--from", "w2"}, home.options());
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(masked_ids(sent.err), "kiv: delivered to w10 (message m…)\n") << "the sender is left out";
    // The send has returned, but the other process prints the event in its own time, hence the
    // wait.
    EXPECT_TRUE(b->wait_for_out(msg_event("w2", "to all"), 20000)) << b->out();

    const auto stopped = run_kiv({"stop", "--all", "--wait", "--json"}, home.options());
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Plain string order would put w10 before w2, because 1 sorts before 2.
    EXPECT_EQ(stopped.err, "kiv: w2 has stopped\nkiv: w10 has stopped\n") << "in natural order";
    // Unlike send, stop keeps its lines on stderr under --json; stdout holds the array alone and
    // can be parsed.
    const auto answers = Json::parse(stopped.out);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["outcome"], "stopped");
    EXPECT_EQ(answers[1]["outcome"], "stopped");
    // What matters is that each process ends within 30 seconds, not the status it ends with.
    EXPECT_TRUE(a->wait_exit(30000).has_value());
    EXPECT_TRUE(b->wait_exit(30000).has_value());

    // The unknown id in the middle does not end the command: w10 after it still gets its line, in
    // argument order, and the status becomes 1.
    const auto again = run_kiv({"stop", "w2", "nosuch", "w10"}, home.options());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "kiv: w2 is not running; nothing to stop\n"
              "kiv: no agent nosuch in this home (kiv agents lists them)\n"
              "kiv: w10 is not running; nothing to stop\n");
    const auto none = run_kiv({"stop", "--all"}, home.options());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kiv: no agent is running; nothing to stop\n");
}

TEST(KivMessageId, PeekShowsTheIdSendPrinted) {
    AgentHome home;
    // The body ends in a line feed of its own. The text form of peek is therefore checked by the
    // start of its first line only.
    const auto sent = run_kiv({"send", "beta", "ends in a line feed\n", "--from", "alpha", "--new-agent"}, home.options());
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string id = message_id_in(sent.err);
    ASSERT_FALSE(id.empty()) << sent.err;

    const auto text = run_kiv({"peek", "beta"}, home.options());
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.out.starts_with("#1 " + id + " from alpha at ")) << text.out;
    const auto json = run_kiv({"peek", "beta", "--json"}, home.options());
    EXPECT_EQ(json.status, 0);
    const auto rows = Json::parse(json.out);
    ASSERT_EQ(rows.size(), 1u);
    // Two numbers are kept apart: id is the row that the text form shows as #1, message is the id
    // that send printed.
    EXPECT_EQ(rows[0]["id"], 1) << "the spool row stays under its old key";
    EXPECT_EQ(rows[0]["message"], id);
}

// Ids as people count them (w2 before w10), and columns that stay aligned for ids a terminal
// draws two columns wide.
TEST(KivAgentsTable, NaturalOrderAndTerminalColumns) {
    AgentHome home;
    const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three CJK ideographs: six columns
    // The braced list needs one element type, const char*, hence c_str(). The ids are given out of
    // order so that sorting has work to do.
    for (const std::string id : {"w10", "w2", "w1", wide.c_str()}) {
        // A bare folder under kivery is enough for an agent to be listed.
        fs::create_directories(home.home() / "kivery" / platform::path_from_utf8(id));
    }
    const auto quiet = run_kiv({"agents", "-q"}, home.options());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "w1\nw2\nw10\n" + wide + "\n");
    const auto table = run_kiv({"agents"}, home.options());
    EXPECT_EQ(table.status, 0);
    std::vector<std::string> starts;
    for (std::size_t at = 0; at < table.out.size();) {
        const std::size_t end = table.out.find('\n', at);
        const std::string line = table.out.substr(at, end - at);
        // Cuts each line after its state, as the columns behind it are not checked here. In the w1
        // line, gone starts at offset 8, so 12 bytes are kept.
        const std::size_t state = line.starts_with("ID") ? line.find("STATE") + 5 : line.find("gone") + 4;
        starts.push_back(line.substr(0, state));
        at = end + 1;
    }
    // The widest id takes six columns and the gap two, so the state begins at column eight: w10
    // gets five spaces, the ideographs two, although they are nine bytes long.
    EXPECT_EQ(starts, (std::vector<std::string>{"ID      STATE", "w1      gone", "w2      gone", "w10     gone",
                                                wide + "  gone"}))
        << table.out;
}

}  // namespace
}  // namespace vyr::test
