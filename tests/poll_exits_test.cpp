// The ways a running poll loop ends, each through a real `kiv poll` process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/sockets.h"

#include "common/perch.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kStartMs = 20000;

std::string cross_line(const std::string& text) { return status_text("\u2716", text); }

std::string drop_event(const std::string& kind, const fs::path& file, const std::string& id) {
    const std::string path = common::slash_path(platform::canonical_path(file).value_or(file));
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path + "\" from=\"" + id + "\"></EVENT>";
}

std::vector<std::string> companion_bodies(const std::string& id) {
    std::vector<std::string> bodies;
    if (auto rows = common::peek_messages(id + "-psyche", common::kivery_dir())) {
        for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
}

void expect_registry_row_gone(const std::string& id) { EXPECT_FALSE(common::lookup_address(id, common::kivery_dir())); }

TEST(Exits, SignoffDropStopsAfterTellingTheCompanion) {
    AgentHome home;
    const fs::path commune = home.work() / ".claude" / "alpha-commune.md";
    const fs::path signoff = home.work() / ".claude" / "alpha-signoff.md";
    auto agent = home.start_poll("alpha");
    ASSERT_TRUE(wait_until_listening("alpha", kStartMs));
    spit(commune, "c");
    spit(signoff, "s");
    ASSERT_EQ(agent->wait_exit(15000), 0) << agent->err();
    EXPECT_EQ(agent->out(), "");
    EXPECT_TRUE(agent->err().ends_with(cross_line("STOP:alpha (signoff dropped)"))) << agent->err();
    const auto bodies = companion_bodies("alpha");
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies[bodies.size() - 2], drop_event("commune", commune, "alpha"));
    EXPECT_EQ(bodies.back(), drop_event("signoff", signoff, "alpha"));
    EXPECT_FALSE(fs::exists(common::ready_path("alpha")));
    EXPECT_FALSE(common::idle_ready_exists("alpha"));
    EXPECT_TRUE(fs::exists(signoff));
    expect_registry_row_gone("alpha");
    EXPECT_EQ(common::read_info_record("alpha")->pid, common::PidValue{agent->pid()});
}

TEST(Exits, CommuneIsSentAgainOnEveryTurn) {
    AgentHome home;
    auto agent = home.start_poll("beta", {}, {{"VYR_TRACE", "1"}}, 500);
    ASSERT_TRUE(wait_until_listening("beta", kStartMs));
    spit(home.work() / ".claude" / "beta-commune.md", "c");
    // Of four turns begun after the drop, the first may have looked before it.
    ASSERT_TRUE(wait_for_more_turns(*agent, 4, kStartMs)) << agent->err();
    const auto sent = companion_bodies("beta").size();
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, 6u);
    EXPECT_FALSE(agent->wait_exit(10));
}

TEST(Exits, CompanionListeningGetsTheDropAsAnEvent) {
    AgentHome home;
    auto companion = home.start_poll("gamma-psyche");
    ASSERT_TRUE(wait_until_listening("gamma-psyche", kStartMs));
    auto agent = home.start_poll("gamma");
    ASSERT_TRUE(wait_until_listening("gamma", kStartMs));
    const fs::path signoff = home.work() / ".claude" / "gamma-signoff.md";
    spit(signoff, "s");
    ASSERT_EQ(agent->wait_exit(15000), 0);
    ASSERT_TRUE(companion->wait_for_out("</EVENT>\n", 10000)) << companion->err();
    EXPECT_EQ(companion->out(), drop_event("signoff", signoff, "gamma") + "\n");
}

TEST(Exits, TriggerTimeWritesTheTimestampAndMarksBusy) {
    AgentHome home;
    KivChild agent(poll_args("trig", 200, {"--trigger-after", "1"}), home.options());
    ASSERT_EQ(agent.wait_exit(30000), 0) << agent.err();
    const std::string out = agent.out();
    ASSERT_TRUE(out.starts_with("PULSE_TRIGGER (") && out.ends_with(")\n")) << out;
    const std::string stamp = out.substr(15, out.size() - 17);
    EXPECT_EQ(stamp.size() >= 22 ? stamp[10] : 0, ' ') << stamp;
    EXPECT_TRUE(stamp.ends_with(" PST") || stamp.ends_with(" PDT") || stamp.ends_with(" PT")) << stamp;
    EXPECT_EQ(common::read_info_record("trig")->pid, common::PidValue{std::string("BUSY")});
    expect_registry_row_gone("trig");
    EXPECT_TRUE(fs::exists(common::ready_path("trig")));
    EXPECT_FALSE(common::idle_ready_exists("trig"));
}

TEST(Exits, RemovingReadyOrCreatingStopEnds) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> act;
        bool stop_file;
    };
    const Case cases[] = {
        {"ready removed", [](const std::string& id) { fs::remove(common::ready_path(id)); }, false},
        {".stop created", [](const std::string& id) { spit(common::perch_dir(id) / ".stop", ""); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentHome home;
        auto agent = home.start_poll("end");
        ASSERT_TRUE(wait_until_listening("end", kStartMs));
        c.act("end");
        ASSERT_EQ(agent->wait_exit(10000), 0);
        EXPECT_EQ(agent->out(), "");
        EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:end"))) << agent->err();
        EXPECT_FALSE(fs::exists(common::ready_path("end")));
        EXPECT_FALSE(fs::exists(common::perch_dir("end") / ".stop"));
        EXPECT_TRUE(common::idle_ready_exists("end"));
        expect_registry_row_gone("end");
        EXPECT_EQ(common::read_info_record("end")->pid, common::PidValue{agent->pid()});
    }
}

// A .stop that outlived the loop it was meant for (a crash, or a stop while none ran) must not end
// the next start at its first turn.
TEST(Exits, AStopRequestLeftFromBeforeTheStartIsClearedNotObeyed) {
    AgentHome home;
    const fs::path perch = common::perch_dir("stale");
    fs::create_directories(perch);
    spit(perch / ".stop", "");
    auto agent = home.start_poll("stale", {}, {{"VYR_TRACE", "1"}});
    ASSERT_TRUE(wait_until_turning(*agent, kStartMs)) << agent->err();
    ASSERT_TRUE(wait_for_more_turns(*agent, 3, 10000)) << agent->err();
    EXPECT_FALSE(agent->wait_exit(0)) << agent->err();
    EXPECT_FALSE(fs::exists(perch / ".stop"));
    EXPECT_NE(agent->err().find(status_text("\u2713", "STALE-STOP:stale (cleared a stop request left from before this start)")),
              std::string::npos)
        << agent->err();

    const auto r = run_kiv({"stop", "stale"}, home.options());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(agent->wait_exit(10000), 0);
    EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:stale"))) << agent->err();
}

TEST(Exits, KivStopEndsARunningLoop) {
    AgentHome home;
    auto agent = home.start_poll("halt");
    ASSERT_TRUE(wait_until_listening("halt", kStartMs));
    const auto r = run_kiv({"stop", "halt"}, home.options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(agent->wait_exit(10000), 0);
    EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:halt"))) << agent->err();
}

// This test is the loop's parent and reaps it only in wait_exit: until then the ended loop is a
// zombie (on Windows, a process whose handle is still open), which stop --wait counts as ended.
TEST(Exits, StopWaitCountsALoopThatExitedButIsNotReapedAsEnded) {
    AgentHome home;
    auto agent = home.start_poll("reap");
    ASSERT_TRUE(wait_until_listening("reap", kStartMs));
    const auto asked = std::chrono::steady_clock::now();
    const auto r = run_kiv({"stop", "reap", "--wait", "--timeout", "5"}, home.options());
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: reap has stopped\n");
    EXPECT_LT(took, 4s) << "well within its time-out";
    ASSERT_EQ(agent->wait_exit(10000), 0);
    EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:reap"))) << agent->err();
}

TEST(Exits, ConsoleInterruptEnds) {
    AgentHome home;
    auto agent = home.start_poll("int");
    ASSERT_TRUE(wait_until_listening("int", kStartMs));
    if (!agent->interrupt()) GTEST_SKIP() << "this platform cannot send the child a console interrupt";
    const auto status = agent->wait_exit(10000);
    // Wine delivers console control events only to processes attached to a console.
    if (!status && on_windows()) GTEST_SKIP() << "the console interrupt did not reach the child";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(agent->out(), "");
    EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:int"))) << agent->err();
    EXPECT_FALSE(fs::exists(common::ready_path("int")));
    expect_registry_row_gone("int");
}

// Peers that connect and send 2 of their 4 length bytes, then wait; held open until destroyed.
std::vector<platform::Socket> stalled_peers(const std::string& id, int count) {
    const auto address = platform::parse_socket_address(*common::lookup_address(id, common::kivery_dir()));
    std::vector<platform::Socket> peers;
    for (int i = 0; i < count; ++i) {
        auto socket = platform::connect_with_timeout(*address, 2000ms);
        if (!socket) break;
        if (platform::write_some(*socket, std::string_view("\0\0", 2), std::chrono::steady_clock::now() + 2s) != 2) break;
        peers.push_back(std::move(*socket));
    }
    return peers;
}

// Far below what reading twenty stalled peers one after the other costs, far above a slow start.
constexpr double kFarBelowStalledReads = 8.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Exits, StalledPeersHoldUpNeitherAFrameNorAStop) {
    AgentHome home;
    auto agent = home.start_poll("jam");
    ASSERT_TRUE(wait_until_listening("jam", kStartMs));
    const auto peers = stalled_peers("jam", 20);
    ASSERT_EQ(peers.size(), 20u);

    auto start = std::chrono::steady_clock::now();
    const auto sent = run_kiv({"send", "jam", "through", "--from", "good"}, home.options());
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(agent->wait_for_out(msg_event("good", "through"), 10000)) << agent->err();
    // Each stalled peer used to hold the loop for its 2 s read limit in turn (40 s for twenty). The
    // bound also covers starting the sender, which under Wine on a loaded machine takes seconds.
    EXPECT_LT(seconds_since(start), kFarBelowStalledReads);

    const auto more = stalled_peers("jam", 20);
    start = std::chrono::steady_clock::now();
    const auto r = run_kiv({"stop", "jam"}, home.options());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(agent->wait_exit(10000), 0) << agent->err();
    // The loop notices .stop within one slice and its release spends at most 200 ms; the release
    // used to read each waiting peer for up to 2 s. Real figures: bench/stalled_peers.
    EXPECT_LT(seconds_since(start), kFarBelowStalledReads);
    EXPECT_TRUE(agent->err().ends_with(cross_line("TERMINATED:jam"))) << agent->err();
    expect_registry_row_gone("jam");
}

TEST(Exits, StalledPeersDoNotDelayTheTrigger) {
    AgentHome home;
    const auto start = std::chrono::steady_clock::now();
    KivChild agent(poll_args("late", 200, {"--trigger-after", "2"}), home.options());
    ASSERT_TRUE(wait_until_listening("late", kStartMs)) << agent.err();
    const auto peers = stalled_peers("late", 20);
    ASSERT_EQ(agent.wait_exit(30000), 0) << agent.err();
    EXPECT_TRUE(agent.out().starts_with("PULSE_TRIGGER (")) << agent.out();
    // Two seconds after the listener opened, plus start-up; twenty stalled reads took 40 s before.
    EXPECT_LT(seconds_since(start), 6.0);
}

// A loop with a long interval is the cheapest idle agent; it must still act at once on a stop, an
// interrupt and a new pulse, not at the end of its current wait.
using Clock = std::chrono::steady_clock;
constexpr int kLongIntervalMs = 120000;
// Far below the interval, far above a slow start of the waking command under Wine.
constexpr auto kFarBelowTheInterval = 20s;

TEST(LongInterval, AStopAnInterruptAndANewPulseEndTheWaitAtOnce) {
    struct Case {
        const char* what;
        std::function<bool(const AgentHome&, KivChild&)> act;  // false: this platform cannot do it
        std::function<bool(KivChild&)> took_effect;
    };
    const auto ended = [](KivChild& agent) { return agent.wait_exit(30000) == 0; };
    const Case cases[] = {
        {"kiv stop", [](const AgentHome& home, KivChild&) { return run_kiv({"stop", "slow"}, home.options()).status == 0; },
         ended},
        {"an interrupt", [](const AgentHome&, KivChild& agent) { return agent.interrupt(); }, ended},
        {"kiv pulse add",
         [](const AgentHome& home, KivChild&) {
             return run_kiv({"pulse", "add", "slow", "--in", "1", "wake up"}, home.options()).status == 0;
         },
         [](KivChild& agent) { return agent.wait_for_out("wake up</EVENT>", 30000); }},
    };
    // Strict peers: a knock closes before it can be placed (Linux), or nothing can be placed at all
    // (Wine); the token it carries is what lets it through.
    for (const char* strict : {"0", "1"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " VYR_STRICT_PEERS=" + strict);
            AgentHome home;
            KivChild agent(poll_args("slow", kLongIntervalMs),
                           home.options({{"VYR_TRACE", "1"}, {"VYR_STRICT_PEERS", strict}}));
            ASSERT_TRUE(wait_until_turning(agent, kStartMs)) << agent.err();
            std::this_thread::sleep_for(300ms);  // well into the first wait
            const auto start = Clock::now();
            // Wine delivers console events only to a process attached to a console, and not always then.
            const bool may_not_arrive = on_windows() && std::string(c.what) == "an interrupt";
            if (!c.act(home, agent)) {
                if (may_not_arrive) continue;
                FAIL() << "could not " << c.what;
            }
            const bool took_effect = c.took_effect(agent);
            if (!took_effect && may_not_arrive) continue;
            EXPECT_TRUE(took_effect) << agent.err();
            EXPECT_LT(Clock::now() - start, kFarBelowTheInterval);
            agent.kill();
        }
    }
}

}  // namespace
}  // namespace vyr::test
