// Pulses through real `kiv poll` processes: never lost when the spool refuses them, never fired
// twice across a crash, never fired after a cancel that removed them, and never kept waiting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/render.h"
#include "platform/files.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs complete agents as child processes and plays the other parties around them: someone who
// adds, cancels or damages pulses, a spool that refuses rows, a kill at a bad moment. The tests
// and the children share one home, so results are read from the child's output, the rows in the
// spool and the text of the pulse file. Tests first wait until the loop is up where they mean to
// act on a running one. No event says that nothing more will fire, so several tests let some
// further turns pass before they compare exact counts.
constexpr int kStartMs = 20000;  // generous: a cold Wine start or a sanitizer build is slow

// Runs from the quote that closes the last attribute to the end of the line, so a search for p1
// does not also count p10 or p11.
std::string alarm_end(const std::string& message) { return "\">" + message + "</EVENT>\n"; }

// Every row of the agent's spool, delivered or not: (sender, body).
std::vector<std::string> all_spooled_bodies(const std::string& id) {
    auto db = common::open_spool(id, common::kivery_dir());
    // Throws instead of returning an empty list, so that a spool that cannot be opened never
    // passes for one without rows.
    if (!db) throw std::runtime_error(db.error().message);
    auto statement = common::prepare(*db, "SELECT body FROM messages ORDER BY id");
    if (!statement) throw std::runtime_error(statement.error().message);
    std::vector<std::string> bodies;
    while (true) {
        // The result has three outcomes: an error, true for a row that can be read, and false
        // after the last row, which ends the loop.
        const auto row = common::step(*statement);
        if (!row) throw std::runtime_error(row.error().message);
        if (!*row) break;
        bodies.push_back(common::column_text(*statement, 0).value_or(""));
    }
    return bodies;
}

std::size_t rows_for(const std::vector<std::string>& bodies, const std::string& message) {
    // Matching the end of the body together with "): " keeps p1 apart from p11, whose body ends in
    // "): p11".
    return std::count_if(bodies.begin(), bodies.end(), [&](const std::string& b) { return b.ends_with("): " + message); });
}

TEST(PulseSafety, KillBetweenSpoolCommitAndRewriteFiresEachPulseOnce) {
    constexpr int kPulses = 12;
    // Kills after the first row, part way through, and after all 12 rows but still before the file
    // is rewritten.
    for (const int pass : {1, 5, kPulses}) {
        SCOPED_TRACE(pass);
        AgentHome home;
        const std::string id = "crash";
        std::vector<std::string> messages;
        for (int i = 0; i < kPulses; ++i) {
            messages.push_back("p" + std::to_string(i));
            // Two twins among them: a row for the first must not hide the second.
            ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 2, i == 3 ? "p2" : messages.back()));
        }
        // Brings the list in line with the file, where the fourth pulse was added as p2. It now
        // has 12 entries with 11 different texts.
        messages[3] = "p2";
        const std::string before = slurp(kiv::pulse_file_path(id));

        auto options = home.options({{"KIV_TEST_KILL_AT", "pulse-spooled-before-rewrite:" + std::to_string(pass)}});
        // The kill point is asked for through the environment and needs this program in place of
        // the usual one.
        options.program = program_beside_tests("kiv_test_points");
        const auto killed = run_kiv(poll_args(id), options, 60000);
        EXPECT_NE(killed.status, 0);
        // The rows were committed but nothing was printed before the kill, so the next agent has
        // to deliver these as well as fire the rest.
        EXPECT_EQ(killed.out, "");
        EXPECT_EQ(slurp(kiv::pulse_file_path(id)), before) << "killed before its rewrite";
        EXPECT_EQ(all_spooled_bodies(id).size(), static_cast<std::size_t>(pass));

        // Starts on what the kill left: all 12 pulses in the file and some of them in the spool
        // too. With 5 rows present it must add 7, which gives the 12 checked below.
        auto agent = home.start_poll(id);
        for (const auto& message : messages) {
            ASSERT_TRUE(agent->wait_for_out(alarm_end(message), kStartMs)) << message << agent->out() << agent->err();
        }
        ASSERT_TRUE(wait_until_listening(id, kStartMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few more turns: nothing more fires
        const auto bodies = all_spooled_bodies(id);
        EXPECT_EQ(bodies.size(), messages.size());
        // The set visits p2 once, and twins is then 2 for it and 1 for the others. A lost twin and
        // a double firing both miss the exact count.
        for (const auto& message : std::set<std::string>(messages.begin(), messages.end())) {
            const std::size_t twins = std::count(messages.begin(), messages.end(), message);
            EXPECT_EQ(count_of(agent->out(), alarm_end(message)), twins) << message << agent->out();
            EXPECT_EQ(rows_for(bodies, message), twins) << message;
        }
        EXPECT_EQ(slurp(kiv::pulse_file_path(id)), "[]");
    }
}

TEST(PulseSafety, SpoolThatRefusesWritesKeepsThePulseUntilItWorks) {
    AgentHome home;
    const std::string id = "patient";
    // A folder where the spool file belongs: every spool write fails until it goes.
    fs::create_directories(common::perch_dir(id) / "spool.db");
    ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 1, "wait for me"));
    auto agent = home.start_poll(id, {}, {}, 50);
    const std::string error_line = "[FIRE-ERROR] spool write failed for " + id + ": ";
    ASSERT_TRUE(agent->wait_for_err(error_line, kStartMs)) << agent->err();
    const auto first_error = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    // At a 50 ms interval, a try per turn would have written about a hundred lines by now.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first_error).count();
    // Integer division: after 5 seconds the limit is 5 / 2 + 2 = 4 lines, so the loop has to pause
    // between failed tries instead of trying each turn.
    EXPECT_LE(count_of(agent->err(), error_line), static_cast<std::size_t>(seconds / 2 + 2)) << agent->err();
    EXPECT_EQ(kiv::load_pulse_file(kiv::pulse_file_path(id)).first.size(), 1u) << "the pulse stays in its file";
    EXPECT_EQ(agent->out(), "");

    fs::remove_all(common::perch_dir(id) / "spool.db");
    // Allows for the pause between tries, as the loop may be in the middle of one when the folder
    // goes.
    ASSERT_TRUE(agent->wait_for_out(alarm_end("wait for me"), 60000)) << agent->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_of(agent->out(), alarm_end("wait for me")), 1u) << agent->out();
    EXPECT_EQ(slurp(kiv::pulse_file_path(id)), "[]");
}

TEST(PulseSafety, FileThatDoesNotParseIsNamedOncePerChangeAndNeverRewritten) {
    AgentHome home;
    const std::string id = "broken";
    const auto path = kiv::pulse_file_path(id);
    const std::string first = "[{\"epoch\": 1, \"message\": \"one\"},]";
    const std::string second = "[{\"epoch\": 1, \"message\": \"one\"}, {\"epoch\": 2, \"message\": \"two\"},]";
    spit(path, first);
    auto agent = home.start_poll(id, {}, {{"VYR_TRACE", "1"}}, 50);
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    // The loop meets the same broken file over ten more turns, which would expose a warning
    // repeated on each turn.
    ASSERT_TRUE(wait_for_more_turns(*agent, 10, 20000)) << agent->err();
    const auto named = [&](const std::string& column) {
        return kiv::warning_line_text("pulse file " + platform::path_to_utf8(path) + " does not parse: parse error at line 1, column " +
                                      column + ": syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal");
    };
    // The column is that of the stray closing bracket: the 33rd character of the first text. The
    // second text has one more element, which moves the bracket to 65.
    EXPECT_EQ(count_of(agent->err(), named("33")), 1u) << agent->err();
    EXPECT_EQ(slurp(path), first);

    spit(path, second);
    ASSERT_TRUE(agent->wait_for_err(named("65"), 20000)) << agent->err();
    ASSERT_TRUE(wait_for_more_turns(*agent, 10, 20000)) << agent->err();
    EXPECT_EQ(count_of(agent->err(), named("65")), 1u) << agent->err();
    EXPECT_EQ(count_of(agent->err(), named("33")), 1u) << agent->err();
    EXPECT_EQ(slurp(path), second);
    // Both epochs are long past, so any pulse taken from the readable part of the file would have
    // shown up here.
    EXPECT_EQ(agent->out(), "");

    // The broken file is removed first, so the addition starts from a new one. The running agent
    // must pick that up without a restart.
    fs::remove(path);
    ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 1, "fixed"));
    ASSERT_TRUE(agent->wait_for_out(alarm_end("fixed"), 20000)) << agent->err();
}

TEST(PulseSafety, CancelThatRemovedAPulseMeansItNeverFires) {
    AgentHome home;
    const std::string id = "cancel";
    auto agent = home.start_poll(id, {}, {}, 50);
    ASSERT_TRUE(wait_until_listening(id, kStartMs));
    std::mt19937 random(12345);
    // Pauses of up to 120 ms against a 50 ms interval let a cancel land before, during or after
    // the turn that fires the pulse. The fixed seed repeats the pauses, but not the scheduling.
    std::uniform_int_distribution<int> pause_us(0, 120'000);
    std::vector<std::string> cancelled;
    std::vector<std::string> kept;
    for (int round = 0; round < 150; ++round) {
        const std::string message = "r" + std::to_string(round);
        ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 1, message));
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        // Each message is unique, so the count is 1 if the cancel won and 0 if the drain had
        // already taken the pulse out. That answer decides which promise is checked later.
        const auto removed = kiv::remove_pulses(id, [&](const kiv::PulseEntry& e) { return e.message == message; });
        ASSERT_TRUE(removed) << removed.error().message;
        (*removed == 1 ? cancelled : kept).push_back(message);
    }
    // Serves as an end mark: once it is printed, the loop has worked past the rounds before it.
    ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 1, "last"));
    ASSERT_TRUE(agent->wait_for_out(alarm_end("last"), 20000)) << agent->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string out = agent->out();
    const auto bodies = all_spooled_bodies(id);
    for (const auto& message : cancelled) {
        // Neither the output nor the spool may show the message; a row without an alarm would
        // still be a firing.
        EXPECT_EQ(count_of(out, alarm_end(message)), 0u) << message << " fired after its cancel reported removal";
        EXPECT_EQ(rows_for(bodies, message), 0u) << message;
    }
    for (const auto& message : kept) EXPECT_EQ(count_of(out, alarm_end(message)), 1u) << message;
    // How the rounds split depends on timing, so the numbers are printed and not asserted.
    std::cout << cancelled.size() << " cancels removed their pulse, " << kept.size() << " came too late\n";
}

TEST(PulseSafety, PulseAlreadyDueAtReloadDoesNotWaitForTheLongInterval) {
    AgentHome home;
    const std::string id = "reload";
    auto agent = home.start_poll(id, {}, {{"VYR_TRACE", "1"}}, 60000);
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    // Due before the loop sees it; a message ends the long wait, and the next turn reloads the file.
    ASSERT_TRUE(kiv::add_pulse(id, kiv::now_secs() - 1, "overdue"));
    const auto sent = Clock::now();
    ASSERT_EQ(common::deliver_to_agent(id, "bob", "wake"), common::SendOutcome::delivered);
    // Waits less than the 60 seconds of the interval, so an alarm that comes only with the next
    // regular turn fails here already.
    ASSERT_TRUE(agent->wait_for_out(alarm_end("overdue"), 40000)) << agent->err();
    EXPECT_LE(Clock::now() - sent, std::chrono::seconds(20)) << "far sooner than the minute of the interval";
}

// Two pulses with the same text and due second, added through kiv while the loop runs and just
// after an earlier one fired: the rows of the earlier firing must not pass for either of them.
TEST(PulseSafety, TwinPulsesAddedJustAfterAFiringEachFire) {
    AgentHome home;
    const std::string id = "twins";
    auto agent = home.start_poll(id, {}, {}, 50);
    ASSERT_TRUE(wait_until_listening(id, kStartMs));
    constexpr std::size_t kRounds = 5;
    for (std::size_t round = 1; round <= kRounds; ++round) {
        // Each twin comes from its own process, so the loop may fire the first before the second
        // is in the file. With --in 0 both are due at once.
        for (int twin = 0; twin < 2; ++twin) {
            const auto r = run_kiv({"pulse", "add", id, "--in", "0", "tick"}, home.options());
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (count_of(agent->out(), alarm_end("tick")) < 2 * round && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Checks for equality because the wait also ends on too many alarms. After round 3 there
        // must be exactly 6: fewer means that an earlier row hid a twin, more that one fired
        // twice.
        ASSERT_EQ(count_of(agent->out(), alarm_end("tick")), 2 * round) << agent->out() << agent->err();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few more turns: nothing more fires
    EXPECT_EQ(count_of(agent->out(), alarm_end("tick")), 2 * kRounds);
    EXPECT_EQ(rows_for(all_spooled_bodies(id), "tick"), 2 * kRounds);
    EXPECT_EQ(slurp(kiv::pulse_file_path(id)), "[]");
}

// Elements that are no pulses (an epoch written as a fraction or as a string) and keys this release
// does not know survive the loop's rewrite, and the loop says that it will never fire them.
TEST(PulseSafety, ElementsThatAreNoPulsesAndUnknownKeysSurviveTheDrain) {
    AgentHome home;
    const std::string id = "odd";
    const auto path = kiv::pulse_file_path(id);
    const std::int64_t later = kiv::now_secs() + 3600;
    // The ordered JSON type keeps keys in the order written, which the comparison of the file's
    // text below depends on.
    const auto kept = nlohmann::ordered_json::parse(
        R"([{"epoch": 1.5, "message": "fraction"}, {"epoch": "100", "message": "text"},
            {"epoch": )" + std::to_string(later) + R"(, "message": "later", "tag": {"by": "hand"}}])");
    auto file = kept;
    // The due pulse goes to index 2, between the odd elements and the later one, so the rewrite
    // has to take it out of the middle and leave its neighbours as they are.
    file.insert(file.begin() + 2, nlohmann::ordered_json{{"epoch", kiv::now_secs() - 1}, {"message", "due"}});
    spit(path, file.dump(2));
    auto agent = home.start_poll(id, {}, {}, 50);
    ASSERT_TRUE(agent->wait_for_out(alarm_end("due"), kStartMs)) << agent->err();
    ASSERT_TRUE(wait_until_listening(id, kStartMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(nlohmann::ordered_json::parse(slurp(path)), kept);
    // Stricter than comparing the parsed values: key order and the two-space indentation have to
    // survive the rewrite too.
    EXPECT_EQ(slurp(path), kept.dump(2));
    const std::string warning = kiv::warning_line_text(
        "pulse file " + platform::path_to_utf8(path) +
        " holds 2 elements that are no pulses (\"epoch\" must be a whole number, \"message\" a string); kept in "
        "the file, never fired");
    // The two elements are the fraction and the quoted number; the unknown tag does not make the
    // later pulse a third. The warning comes once, not on each turn.
    EXPECT_EQ(count_of(agent->err(), warning), 1u) << agent->err();
    EXPECT_EQ(count_of(agent->out(), "fraction"), 0u);
    EXPECT_EQ(count_of(agent->out(), "text"), 0u);
}

}  // namespace
}  // namespace vyr::test
