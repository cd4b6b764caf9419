// The fleet roster: where `kiv send` finds an id that is not local, and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "fleet/fleet_store.h"
#include "support/agent_home.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;

TEST(FleetRoster, AnIdTheRosterPlacesOnOneNodeIsSentThereAndAnUnknownNodeIsRefused) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    ASSERT_TRUE(wait_for_roster(n1, "B", "n2", kArrival, true));

    const KivResult sent = n1.send("B", "found by the roster", "A");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\n");
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "found by the roster"), kArrival)) << b->out();

    const KivResult table = run_kiv({"agents", "--fleet"}, n1.options());
    EXPECT_EQ(table.status, 0);
    EXPECT_TRUE(table.out.starts_with("NODE  ID  STATE      PID")) << table.out;
    EXPECT_NE(table.out.find("\nn2    B   listening  "), std::string::npos) << table.out;
    // The local listing stays local.
    const KivResult local = run_kiv({"agents", "--json"}, n1.options());
    EXPECT_EQ(local.out, "[]\n");

    // The fleet's listing says what the node's own listing says, under the same keys and times.
    const auto fleet_json = nlohmann::json::parse(run_kiv({"agents", "--fleet", "--json"}, n1.options()).out);
    const auto own_json = nlohmann::json::parse(run_kiv({"agents", "--json"}, n2.options()).out);
    ASSERT_EQ(fleet_json.size(), 1u);
    ASSERT_EQ(own_json.size(), 1u);
    for (const char* key : {"agent", "state", "pid", "started_at", "started_time"}) {
        EXPECT_EQ(fleet_json[0][key], own_json[0][key]) << key;
    }
    EXPECT_EQ(fleet_json[0]["node"], "n2");
    EXPECT_TRUE(fleet_json[0]["last_seen_at"].is_number());

    // A node the roster does not know is refused at once, unless held; letter case is forgiven.
    const KivResult unknown = n1.send("B@n9", "to nowhere", "A");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "kiv: the fleet has no node n9 (nodes: n1 n2); to keep the message until that node joins, "
                           "send it with --hold\n");
    const KivResult held = run_kiv({"send", "B@n9", "for later", "--from", "A", "--hold"}, n1.options());
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(fleet_masked(held.err), "kiv: queued for B@n9 (message …)\n");

    const KivResult lower = n1.send("b@N2", "in other letters", "A");
    EXPECT_EQ(lower.status, 0);
    EXPECT_EQ(fleet_masked(lower.err), "kiv: queued for B@n2 (message …)\n");
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "in other letters"), kArrival)) << b->out();
}

// The roster carries the start as an instant: an agent started under Tokyo shows, on a node looked
// at under Los Angeles or UTC, the moment it started, in the looking zone's offset.
TEST(FleetRoster, StartTimesCrossZonesAsInstants) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    const std::int64_t before = common::unix_seconds_now();
    KivChild b(poll_args("B"), n2.options({{"TZ", "Asia/Tokyo"}}));
    ASSERT_TRUE(b.wait_for_err("READY", kArrival)) << b.err();
    const std::int64_t after = common::unix_seconds_now();
    ASSERT_TRUE(wait_for_roster(n1, "B", "n2", kArrival, true));
    for (const auto& [zone, offset] : {std::pair{"America/Los_Angeles", ""}, {"UTC", "+00:00"}}) {
        SCOPED_TRACE(zone);
        const auto listed = run_kiv({"agents", "--fleet", "--json"}, n1.options({{"TZ", zone}}));
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto roster = nlohmann::json::parse(listed.out);
        ASSERT_EQ(roster.size(), 1u);
        const std::int64_t started = roster[0]["started_at"];
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);
        const std::string time = roster[0]["started_time"];
        // Los Angeles is at -08:00 or -07:00, whichever the date gives.
        if (*offset) EXPECT_TRUE(time.ends_with(offset)) << time;
        else EXPECT_TRUE(time.ends_with("-08:00") || time.ends_with("-07:00")) << time;
        const auto table = run_kiv({"agents", "--fleet"}, n1.options({{"TZ", zone}}));
        EXPECT_EQ(table.out.find(" in "), std::string::npos) << table.out;
    }
}

// A node of an older release sends only the start's text: PST and PDT name their offsets, PT does
// not (it was written under some other zone), so that start is shown as unknown, never guessed.
TEST(FleetRoster, AnOlderNodesStartTextIsPlacedOnlyByTheOffsetItNames) {
    AgentHome home;
    const auto kivery = home.home() / "kivery";
    std::filesystem::create_directories(kivery);
    auto db = fleet::open_fleet_store(kivery);
    ASSERT_TRUE(db);
    const std::int64_t now = common::unix_seconds_now();
    ASSERT_TRUE(fleet::replace_roster(*db,
                                      {{"old", "p", true, 11, "2026-12-17 18:00:00 PST", now, 0},
                                       {"old", "q", true, 12, "2026-12-18 11:00:00 PT", now, 0}},
                                      now - 3600));
    const auto listed = run_kiv({"agents", "--fleet", "--json"}, home.options({{"TZ", "Asia/Tokyo"}}));
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto roster = nlohmann::json::parse(listed.out);
    ASSERT_EQ(roster.size(), 2u);
    EXPECT_EQ(roster[0]["started_at"], 1797559200);  // 2026-12-18T02:00:00Z
    EXPECT_EQ(roster[0]["started_time"], "2026-12-18T11:00:00+09:00");
    EXPECT_EQ(roster[1]["started_at"], nullptr);
    EXPECT_EQ(roster[1]["started"], "2026-12-18 11:00:00 PT");
}

// A killed agent leaves its home's files as they were: the bridge's look at each listening agent's
// process at its roster refresh is what tells the other nodes.
TEST(FleetRoster, AKilledAgentShowsAsNotListeningOnTheOtherNodes) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    ASSERT_TRUE(wait_for_roster(n1, "B", "n2", kArrival, true));
    b->kill();
    EXPECT_TRUE(wait_for_roster(n1, "B", "n2", kArrival, false)) << run_kiv({"agents", "--fleet"}, n1.options()).out;
}

TEST(FleetRoster, AnIdOnTwoNodesIsRefusedWithTheChoices) {
    NatsServer server;
    FleetNode n1("n1", server);
    FleetNode n2("n2", server);
    FleetNode n3("n3", server);
    n1.start_bridge();
    n2.start_bridge();
    n3.start_bridge();
    auto b2 = n2.start_poll("B");
    auto b3 = n3.start_poll("B");
    ASSERT_TRUE(wait_for_roster(n1, "B", "n2", kArrival));
    ASSERT_TRUE(wait_for_roster(n1, "B", "n3", kArrival));

    const KivResult refused = n1.send("B", "which one?", "A");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kiv: B is held by more than one node; send to one of: B@n2 B@n3\n");
    const KivResult chosen = n1.send("B@n3", "this one", "A");
    EXPECT_EQ(chosen.status, 0);
    EXPECT_TRUE(b3->wait_for_out(msg_event("A@n1", "this one"), kArrival)) << b3->out();
    EXPECT_EQ(b2->out(), "");
}

TEST(FleetRoster, AMessageForAnUnknownIdIsHeldUntilTheIdAppears) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    // No node holds C: like a local id never seen, it must be named a new agent.
    const KivResult refused = n1.send("C", "waiting for you", "A");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kiv: no agent C in this home (kiv agents lists them); for a new agent that will start "
                           "later, add --new-agent\n");
    const KivResult sent = n1.send("C", "waiting for you", "A", {"--new-agent"});
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err), "kiv: no node holds C yet; the fleet keeps the message until it appears (message …)\n");
    auto c = n2.start_poll("C");
    EXPECT_TRUE(c->wait_for_out(msg_event("A@n1", "waiting for you"), kArrival)) << c->out() << n2.bridge().err();
}

// Messages held for C reach the broker only after C has started on n2 (n1's bridge was away), and
// later ones go to C@n2 directly: C still sees them all in the order sent.
TEST(FleetRoster, MessagesHeldUntilAfterTheIdAppearedStayAheadOfLaterDirectOnes) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    ASSERT_EQ(run_kiv({"bridge", "--stop"}, n1.options()).status, 0);
    ASSERT_TRUE(n1.wait_bridge_exit(kArrival).has_value());
    send_numbered(n1, "C", {"A"}, 0, 3, {"--new-agent"});
    auto c = n2.start_poll("C");
    ASSERT_TRUE(c->wait_for_err("READY", kArrival));
    ASSERT_TRUE(wait_for_roster(n2, "C", "n2", kArrival, true));
    std::this_thread::sleep_for(std::chrono::seconds(4));  // n2's heartbeat has looked for held messages
    n1.start_bridge();
    ASSERT_TRUE(wait_for_roster(n1, "C", "n2", kArrival, true));
    send_numbered(n1, "C", {"A"}, 3, 6);
    ASSERT_TRUE(c->wait_for_out(msg_event("A@n1", numbered("A", 5)), kArrival)) << c->out() << n2.bridge().err();
    ASSERT_TRUE(c->wait_for_out(msg_event("A@n1", numbered("A", 0)), kArrival)) << c->out() << n2.bridge().err();
    expect_each_once_in_order(c->out(), {"A"}, 6, "n1");
}

TEST(FleetRoster, AWholeIdWithAnAtThatIsLocalStaysLocal) {
    NatsServer server;
    FleetNode n1("n1", server);
    n1.start_bridge();
    // Stored before ids with an @ became new ids no more; a stored one keeps working.
    std::filesystem::create_directories(n1.home().home() / "kivery" / "x@n2");
    auto local = n1.start_poll("x@n2");
    ASSERT_TRUE(wait_until_listening("x@n2", kArrival));
    const KivResult sent = n1.send("x@n2", "for the local one", "A");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(answer_shape(sent.err), "kiv: delivered to x@n2\n");
    EXPECT_TRUE(local->wait_for_out(msg_event("A", "for the local one"), kArrival));
}

TEST(FleetRoster, WithoutAFleetAnAddressWithAnAtBecomesNoLocalAgent) {
    AgentHome home;
    const KivResult sent = run_kiv({"send", "B@n2", "as before", "--from", "A"}, home.options());
    EXPECT_EQ(sent.status, 2);
    EXPECT_EQ(sent.err, "kiv: invalid agent id \"B@n2\": this home has no agent by that name, and a new id may hold "
                        "only letters, digits, - _ and ., not @ (an address id@node needs a home that has joined a fleet)\n");
    EXPECT_FALSE(std::filesystem::exists(home.home() / "kivery" / "B@n2"));

    // One this home stored earlier stays an ordinary local id.
    std::filesystem::create_directories(home.home() / "kivery" / "B@n2");
    const KivResult stored = run_kiv({"send", "B@n2", "as before", "--from", "A"}, home.options());
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(answer_shape(stored.err), "kiv: B@n2 is not listening; queued in its spool\n");
}

}  // namespace
}  // namespace vyr::test
