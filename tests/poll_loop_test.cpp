// The poll loop's turn and wait cycle, through real `kiv poll` processes.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/poll.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 20000;  // generous: a cold Wine start or a sanitizer build is slow

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The monotonic readings of the "deadline:" trace lines, in nanoseconds.
std::vector<long long> deadline_instants(const std::string& err) {
    std::vector<long long> out;
    const std::regex line(R"(\[POLL-DEBUG\] deadline: next_epoch=[^,]+, now=Instant \{ nanos: (\d+) \})");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        out.push_back(std::stoll((*it)[1]));
    }
    return out;
}

TEST(PollLoop, IdleTurnsAreAboutOneIntervalApart) {
    AgentHome home;
    auto agent = home.start_poll("turns", {}, {{"VYR_TRACE", "1"}}, 300);
    ASSERT_TRUE(wait_until_listening("turns", kStartMs));
    ASSERT_TRUE(agent->wait_for_err_count("[POLL-DEBUG] deadline: ", 6, kStartMs)) << agent->err();
    const auto instants = deadline_instants(agent->err());
    ASSERT_GE(instants.size(), 5u) << agent->err();
    for (std::size_t i = 1; i < instants.size(); ++i) {
        const double gap_ms = (instants[i] - instants[i - 1]) / 1e6;
        EXPECT_GE(gap_ms, 250) << "turn " << i;
        EXPECT_LE(gap_ms, 2000) << "turn " << i;
    }
}

TEST(PollLoop, OverduePulseFiresAtStartUpAndFileReadsEmptyList) {
    AgentHome home;
    ASSERT_TRUE(kiv::add_pulse("late", kiv::now_secs() - 5, "wake"));
    auto agent = home.start_poll("late");
    ASSERT_TRUE(agent->wait_for_out("</EVENT>", kStartMs)) << agent->err();
    EXPECT_TRUE(agent->out().starts_with("<EVENT type=\"alarm\" target-time=\"")) << agent->out();
    EXPECT_TRUE(agent->out().ends_with("\">wake</EVENT>\n")) << agent->out();
    EXPECT_EQ(slurp(kiv::pulse_file_path("late")), "[]");
}

TEST(PollLoop, PulseAddedByAnotherProcessFiresWithinThreeSeconds) {
    AgentHome home;
    auto agent = home.start_poll("mid", {}, {}, 500);
    ASSERT_TRUE(wait_until_listening("mid", kStartMs));
    const auto added = Clock::now();
    const auto r = run_kiv({"pulse", "add", "mid", "--in", "2", "ping"}, home.options());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(agent->wait_for_out(">ping</EVENT>", 10000)) << agent->err();
    const auto ms = elapsed_ms(added);
    EXPECT_GE(ms, 900);
    EXPECT_LE(ms, 5000);  // about one to three seconds; the rest is slack for a loaded machine
}

TEST(PollLoop, LongIntervalStillWakesForTheNextPulse) {
    AgentHome home;
    auto agent = home.start_poll("slow", {}, {{"VYR_TRACE", "1"}}, 60000);
    // A pulse written before the loop started could fall due during a slow start-up and fire
    // there; so add it to a running loop and end that turn's wait with a message. The message
    // goes from this process: a pulse already due when the loop reloads the file would wait out
    // the whole interval, and starting a sender process can take seconds on a loaded machine.
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    ASSERT_TRUE(kiv::add_pulse("slow", kiv::now_secs() + 3, "on time"));
    const auto added = Clock::now();
    ASSERT_EQ(common::deliver_to_agent("slow", "bob", "wake"), common::SendOutcome::delivered);
    ASSERT_TRUE(agent->wait_for_out(">on time</EVENT>", 15000)) << agent->err();
    const auto ms = elapsed_ms(added);
    EXPECT_GE(ms, 1500);
    EXPECT_LE(ms, 8000);
}

TEST(PollLoop, DeletedPulseFileEmptiesTheCache) {
    AgentHome home;
    ASSERT_TRUE(kiv::add_pulse("gone", kiv::now_secs() + 3, "never"));
    auto agent = home.start_poll("gone", {}, {{"VYR_TRACE", "1"}});
    // Start-up has cached the pulse once the first turn waits for it.
    ASSERT_TRUE(agent->wait_for_err("next_epoch=Some(", kStartMs)) << agent->err();
    fs::remove(kiv::pulse_file_path("gone"));
    ASSERT_TRUE(agent->wait_for_err("-> None\n", 10000)) << agent->err();
    ASSERT_TRUE(agent->wait_for_err("next_epoch=None", 10000)) << agent->err();
    EXPECT_EQ(agent->out(), "");
    EXPECT_FALSE(fs::exists(kiv::pulse_file_path("gone")));
}

TEST(PollLoop, OwnRewriteIsNotTakenForAnOutsideChange) {
    AgentHome home;
    auto agent = home.start_poll("own", {}, {{"VYR_TRACE", "1"}});
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    ASSERT_TRUE(kiv::add_pulse("own", kiv::now_secs() - 1, "due"));
    ASSERT_TRUE(agent->wait_for_out(">due</EVENT>", 10000)) << agent->err();
    // A few turns after the rewrite, each of which would have reloaded a changed file.
    ASSERT_TRUE(wait_for_more_turns(*agent, 3, 10000)) << agent->err();
    const std::string err = agent->err();
    EXPECT_EQ(count_of(err, "[POLL-DEBUG] mtime changed:"), 1u) << err;
    EXPECT_EQ(count_of(err, "[POLL-DEBUG] loaded 1 entries from pulse file"), 1u) << err;
    EXPECT_EQ(slurp(kiv::pulse_file_path("own")), "[]");
}

TEST(PollLoop, MessageEndsTheWaitAtOnce) {
    AgentHome home;
    auto agent = home.start_poll("quick", {}, {{"VYR_TRACE", "1"}}, 60000);
    // The loop is in its long wait once its first turn has begun.
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    const auto sent = Clock::now();
    const auto r = run_kiv({"send", "quick", "hello", "--from", "bob"}, home.options());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(agent->wait_for_out("</EVENT>", 10000)) << agent->err();
    EXPECT_LE(elapsed_ms(sent), 8000);
    EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n");
    const auto queued = common::peek_messages("quick", common::kivery_dir());
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->empty());
}

TEST(PollLoop, TraceLinesFollowTheSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        AgentHome home;
        auto agent = home.start_poll("tr", {}, {{"VYR_TRACE", c.value}});
        ASSERT_TRUE(wait_until_listening("tr", kStartMs));
        if (c.on) {
            ASSERT_TRUE(agent->wait_for_err("[DRAIN-DEBUG] cache empty, returning early\n", kStartMs)) << agent->err();
        } else {
            // Untraced, a delivered message is what shows that the loop has turned.
            ASSERT_EQ(run_kiv({"send", "tr", "turned", "--from", "bob"}, home.options()).status, 0);
            ASSERT_TRUE(agent->wait_for_out(">turned</EVENT>", 10000)) << agent->err();
        }
        const std::string err = agent->err();
        if (!c.on) {
            EXPECT_EQ(err.find("[POLL-DEBUG]"), std::string::npos) << err;
            EXPECT_EQ(err.find("[DRAIN-DEBUG]"), std::string::npos) << err;
            continue;
        }
        // An idle turn: the deadline line, then the drain call and the drain's own two lines.
        const auto turn = err.find("[POLL-DEBUG] deadline: next_epoch=None, now=Instant");
        ASSERT_NE(turn, std::string::npos) << err;
        const std::string rest = err.substr(turn);
        const std::regex idle_turn(
            R"(^\[POLL-DEBUG\] deadline: next_epoch=None, now=Instant \{ nanos: \d+ \}\n)"
            R"(\[POLL-DEBUG\] calling drain_due_into_cache with 0 entries\n)"
            R"(\[DRAIN-DEBUG\] called with 0 entries\n\[DRAIN-DEBUG\] cache empty, returning early\n)");
        EXPECT_TRUE(std::regex_search(rest, idle_turn)) << rest;
    }
}

TEST(PollLoop, TraceShowsNextEpochAndReloadOfAChangedFile) {
    AgentHome home;
    auto agent = home.start_poll("tn", {}, {{"VYR_TRACE", "1"}});
    // Start-up reads the pulse file after the listener opens: add the pulse once the loop turns.
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    const auto due = kiv::now_secs() + 100;
    ASSERT_TRUE(kiv::add_pulse("tn", due, "later"));
    ASSERT_TRUE(agent->wait_for_err("next_epoch=Some(" + std::to_string(due) + ")", 10000)) << agent->err();
    const std::string err = agent->err();
    const auto changed = err.find("[POLL-DEBUG] mtime changed: None -> Some(");
    const auto loaded = err.find("[POLL-DEBUG] loaded 1 entries from pulse file\n");
    ASSERT_NE(changed, std::string::npos) << err;
    ASSERT_NE(loaded, std::string::npos) << err;
    EXPECT_LT(changed, loaded);
}

TEST(ComputeDeadline, IntervalOrNextPulseWhicheverComesFirst) {
    const auto before = std::chrono::steady_clock::now();
    const auto plain = kiv::compute_deadline(500, std::nullopt);
    EXPECT_GE(plain - before, 500ms);
    EXPECT_LT(plain - before, 1500ms);
    const auto soon = kiv::compute_deadline(60000, kiv::now_secs() + 2);
    EXPECT_LE(soon - before, 3s);
    EXPECT_GE(soon - before, 1s);
    const auto past = kiv::compute_deadline(60000, kiv::now_secs() - 10);
    EXPECT_LE(past - before, 1s);
    const auto huge = kiv::compute_deadline(~0ULL, std::numeric_limits<std::int64_t>::max());
    EXPECT_GT(huge, before);
}

}  // namespace
}  // namespace vyr::test
