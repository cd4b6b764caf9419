// A sender counts a message as taken only once the agent has shown it or stored it: real agents,
// killed at the points where a death costs most, stopped, or unable to store, and real senders.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>
#endif

#include "common/kivery.h"
#include "common/registry.h"
#include "common/perch.h"
#include "common/wake.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 20000;

std::string delivered(const std::string& id) { return "kiv: delivered to " + id + "\n"; }
std::string queued(const std::string& id) { return "kiv: " + id + " is not listening; queued in its spool\n"; }

KivOptions killed_at(const AgentHome& home, const std::string& point) {
    KivOptions options = home.options({{"KIV_TEST_KILL_AT", point}});
    options.program = program_beside_tests("kiv_test_points");
    return options;
}

// The agent dies at the point with the frame in hand; its sender must queue the message, and the
// next agent of the same id shows it (more than once is allowed, never not at all).
TEST(AcknowledgedDelivery, AKillAtEachPointNeverLosesTheMessage) {
    const struct {
        const char* point;
        bool busy;              // .idle-ready cleared: the message goes to the agent's spool
        bool event_before_kill;  // the event was written before the kill
        std::size_t queued_rows;  // rows in the spool after the kill
    } cases[] = {
        {"listener-frame-handed-out", false, false, 1},
        {"listener-acknowledging", false, true, 1},
        {"listener-acknowledging", true, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.busy ? ", busy" : ", idle"));
        AgentHome home;
        KivChild agent(poll_args("k"), killed_at(home, c.point));
        ASSERT_TRUE(wait_until_listening("k", kStartMs)) << agent.err();
        if (c.busy) common::clear_idle_ready("k");
        const auto sent = run_kiv({"send", "k", "keep me", "--from", "bob"}, home.options());
        EXPECT_EQ(sent.status, 0);
        EXPECT_EQ(sent.out, "");
        EXPECT_EQ(answer_shape(sent.err), queued("k")) << "the sender was told the message was taken by an agent that died";
        ASSERT_TRUE(agent.wait_exit(30000).has_value());
        EXPECT_EQ(agent.out(), c.event_before_kill ? msg_event("bob", "keep me") : "");
        EXPECT_EQ(queued_messages("k").size(), c.queued_rows);

        auto next = home.start_poll("k");
        ASSERT_TRUE(next->wait_for_out(msg_event("bob", "keep me"), kStartMs)) << next->err();
        next->kill();
        (void)next->wait_exit(30000);
    }
}

// An agent that cannot store the message it was sent while busy must not let the sender count it
// as taken: the sender tries the spool itself, and here fails too and says so.
TEST(AcknowledgedDelivery, ABusyAgentThatCannotStoreTheMessageResetsItsSender) {
    AgentHome home;
    auto agent = home.start_poll("s");
    ASSERT_TRUE(wait_until_listening("s", kStartMs)) << agent->err();
    common::clear_idle_ready("s");
    std::filesystem::remove(common::perch_dir("s") / "spool.db");
    spit(common::perch_dir("s") / "spool.db", std::string(4096, 'x'));
    const auto sent = run_kiv({"send", "s", "no room", "--from", "bob"}, home.options());
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(sent.out, "");
    EXPECT_EQ(sent.err, "kiv: could not deliver to s nor queue the message in its spool: file is not a database\n");
    ASSERT_TRUE(agent->wait_for_err("Could not queue a message from bob: file is not a database; its sender keeps it", 10000))
        << agent->err();
    EXPECT_EQ(agent->out(), "");
}

#ifndef _WIN32
// An agent that cannot run while its senders wait: each sender gives up, resets and queues, and
// the frame still waiting in the agent's backlog is dropped, so the message is shown once.
TEST(AcknowledgedDelivery, AStoppedAgentShowsAGivenUpMessageOnce) {
    AgentHome home;
    auto agent = home.start_poll("z");
    ASSERT_TRUE(wait_until_listening("z", kStartMs)) << agent->err();
    ASSERT_EQ(::kill(static_cast<pid_t>(agent->pid()), SIGSTOP), 0);
    const auto sent = run_kiv({"send", "z", "once", "--from", "bob"}, home.options());
    ASSERT_EQ(::kill(static_cast<pid_t>(agent->pid()), SIGCONT), 0);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(answer_shape(sent.err), queued("z"));
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "once"), 10000)) << agent->err();
    // A second copy would come from the backlog at the next turn.
    ASSERT_EQ(answer_shape(run_kiv({"send", "z", "after", "--from", "bob"}, home.options()).err), delivered("z"));
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "after"), 10000)) << agent->err();
    EXPECT_EQ(agent->out(), msg_event("bob", "once") + msg_event("bob", "after"));
}

// Connections the agent has not accepted yet, from the listening socket's row in the system's
// table (for a listening socket its receive queue is that count); none when the row is not there.
std::optional<int> backlog_of(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[64] = {}, remote[64] = {};
    unsigned state = 0, tx = 0, rx = 0;
    while (std::getline(table, line)) {
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) != 5) continue;
        const std::string here(local);
        if (state == 0x0A && std::stoul(here.substr(here.find(':') + 1), nullptr, 16) == port) return static_cast<int>(rx);
    }
    return std::nullopt;
}

// An agent that ends after one delivery stores the frames that arrived with it; killed after such
// a frame is committed but before its connection is closed, its sender must queue the message
// itself (a second copy is allowed, a loss is not). Both senders are made to arrive together by
// stopping the agent until they wait in its backlog.
TEST(AcknowledgedDelivery, AKillAfterAReleaseStoredAFrameLeavesItsSenderToQueue) {
    AgentHome home;
    KivChild agent(poll_args("r", 200, {"--once"}), killed_at(home, "listener-release-frame-spooled"));
    ASSERT_TRUE(wait_until_listening("r", kStartMs)) << agent.err();
    const auto address = common::lookup_address("r", common::kivery_dir());
    ASSERT_TRUE(address.has_value());
    const auto port = static_cast<std::uint16_t>(std::stoul(address->substr(address->rfind(':') + 1)));
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGSTOP), 0);
    KivChild first({"send", "r", "one", "--from", "bob"}, home.options());
    KivChild second({"send", "r", "two", "--from", "bob"}, home.options());
    const auto until = Clock::now() + 20s;
    while (backlog_of(port).value_or(0) < 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    const bool both_wait = backlog_of(port).value_or(0) == 2;
    std::this_thread::sleep_for(300ms);  // their frames follow the connects at once
    ASSERT_EQ(::kill(static_cast<pid_t>(agent.pid()), SIGCONT), 0);
    ASSERT_TRUE(both_wait);
    ASSERT_TRUE(first.wait_exit(30000).has_value());
    ASSERT_TRUE(second.wait_exit(30000).has_value());
    ASSERT_TRUE(agent.wait_exit(30000).has_value());
    // Which sender's frame was shown and which stored depends on the order of the accepts.
    const std::string errs = answer_shape(first.err() + second.err());
    EXPECT_NE(errs.find(delivered("r")), std::string::npos) << errs;
    EXPECT_NE(errs.find(queued("r")), std::string::npos) << errs;
    const bool one_shown = agent.out() == msg_event("bob", "one");
    EXPECT_TRUE(one_shown || agent.out() == msg_event("bob", "two")) << agent.out();
    const std::string stored = one_shown ? "two" : "one";
    const std::vector<std::pair<std::string, std::string>> twice{{"bob", stored}, {"bob", stored}};
    EXPECT_EQ(queued_messages("r"), twice) << "the agent's own copy and its sender's";

    auto next = home.start_poll("r");
    ASSERT_TRUE(next->wait_for_out(msg_event("bob", stored), kStartMs)) << next->err();
    next->kill();
    (void)next->wait_exit(30000);
}
#endif

// The same through the agent's standard output: a host that stops reading it leaves the agent
// blocked writing an event, which Windows cannot stop any other way. The large message fills the
// pipe; the small one waits in the backlog until its sender gives up and queues it.
TEST(AcknowledgedDelivery, AnAgentWhoseOutputNobodyReadsShowsAGivenUpMessageOnce) {
    AgentHome home;
    auto agent = home.start_poll("o");
    ASSERT_TRUE(wait_until_listening("o", kStartMs)) << agent->err();
    agent->stop_reading_out();
    const std::string large(4 * 1024 * 1024, 'L');
    KivChild filler({"send", "o", "-", "--from", "bob"}, [&] {
        KivOptions options = home.options();
        options.stdin_data = large;
        return options;
    }());
    std::this_thread::sleep_for(1s);  // the agent is writing the large event by now
    const auto sent = run_kiv({"send", "o", "once", "--from", "bob"}, home.options());
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(answer_shape(sent.err), queued("o"));
    agent->resume_reading_out();
    ASSERT_TRUE(filler.wait_exit(30000).has_value());
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "once"), 20000)) << agent->err();
    ASSERT_EQ(answer_shape(run_kiv({"send", "o", "after", "--from", "bob"}, home.options()).err), delivered("o"));
    ASSERT_TRUE(agent->wait_for_out(msg_event("bob", "after"), 10000)) << agent->err();
    EXPECT_EQ(count_of(agent->out(), msg_event("bob", "once")), 1u) << "a second copy came from the backlog";
}

// A connection that closes without a frame ends the loop's wait: a turn follows at once, not after
// the minute-long interval.
TEST(WakeAgent, AnEmptyConnectionEndsALongWait) {
    AgentHome home;
    auto agent = home.start_poll("w", {}, {{"VYR_TRACE", "1"}}, 60000);
    ASSERT_TRUE(wait_until_listening("w", kStartMs)) << agent->err();
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    std::this_thread::sleep_for(300ms);  // the turn has reached its wait
    // Counted before the knock: the next turn may begin before this thread looks again.
    constexpr std::string_view kTurnTrace = "[POLL-DEBUG] deadline: ";
    const std::size_t turns_before = count_of(agent->err(), kTurnTrace);
    const auto start = Clock::now();
    EXPECT_TRUE(common::wake_agent("w"));
    ASSERT_TRUE(agent->wait_for_err_count(kTurnTrace, turns_before + 1, 20000)) << agent->err();
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(agent->out(), "");
}

TEST(WakeAgent, NothingToWakeWithoutAListener) {
    AgentHome home;
    EXPECT_FALSE(common::wake_agent("nobody"));
}

}  // namespace
}  // namespace vyr::test
