// Messages between homes joined by a real nats-server: each test starts its own server and its
// own nodes (a home, a bridge, agents), and checks what the agents print.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/sqlite_db.h"
#include "fleet/fleet_store.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;  // generous: the machine is shared and busy

TEST(FleetRelay, AMessageCrossesNodesAndTheAnswerComesBack) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto a = n1.start_poll("A");
    auto b = n2.start_poll("B");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival));
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));

    const KivResult sent = n1.send("B@n2", "hello <there> & you", "A");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.out, "");
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\n");
    const std::string event = msg_event("A@n1", "hello &lt;there&gt; &amp; you");
    ASSERT_TRUE(b->wait_for_out(event, kArrival)) << b->out() << n2.bridge().err();

    const KivResult answer = n2.send("A@n1", "got it", "B");
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(fleet_masked(answer.err), "kiv: queued for A@n1 (message …)\n");
    ASSERT_TRUE(a->wait_for_out(msg_event("B@n2", "got it"), kArrival)) << a->out() << n1.bridge().err();
    EXPECT_EQ(b->out(), event);
}

// One command to several agents on another node: one outbox for all of them, one message (and
// one id) each.
TEST(FleetRelay, OneSendToSeveralAgentsOnAnotherNodeQueuesOneMessageEach) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    auto c = n2.start_poll("C");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    ASSERT_TRUE(c->wait_for_err("READY", kArrival));

    const KivResult sent = run_kiv({"send", "--to", "B@n2,C@n2", "to you both", "--from", "A"}, n1.options());
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\nkiv: queued for C@n2 (message …)\n");
    const auto ids = fleet_message_ids(sent.err);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "to you both"), kArrival)) << b->out() << n2.bridge().err();
    EXPECT_TRUE(c->wait_for_out(msg_event("A@n1", "to you both"), kArrival)) << c->out() << n2.bridge().err();
}

// The bridge reads its outbox without a nudge only when the fleet file moved since it found the
// outbox empty: a sender that cannot nudge (the wake file gone) is still relayed.
TEST(FleetRelay, AMessageWithoutANudgeIsRelayedAtTheBridgesNextLook) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    // Long enough for the bridge to have read an empty outbox and for that look to settle.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::filesystem::remove(n1.home().home() / "kivery" / ".bridge-wake");
    ASSERT_EQ(n1.send("B@n2", "no knock", "A").status, 0);
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "no knock"), kArrival)) << b->out() << n1.bridge().err();
}

TEST(FleetRelay, AStoppedRecipientFindsTheMessageInItsSpool) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    ASSERT_EQ(n1.send("B@n2", "while you were away", "A").status, 0);
    // The receiving bridge queues it in B's spool; B is not running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrival);
    KivResult peeked;
    while (std::chrono::steady_clock::now() < deadline) {
        peeked = run_kiv({"peek", "B", "--json"}, n2.options());
        if (peeked.out.find("while you were away") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(peeked.out.find("\"from\": \"A@n1\""), std::string::npos) << peeked.out << peeked.err;
    auto b = n2.start_poll("B");
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "while you were away"), kArrival)) << b->out() << b->err();
}

TEST(FleetRelay, SendingWhileTheBrokerIsDownReturnsAtOnceAndArrivesLater) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    server.kill();
    ASSERT_TRUE(n1.bridge().wait_for_err("kiv bridge: lost the broker; reconnecting", kArrival)) << n1.bridge().err();

    const auto before = std::chrono::steady_clock::now();
    const KivResult sent = n1.send("B@n2", "through the outage", "A");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\n");
    EXPECT_LT(took, std::chrono::seconds(5)) << "kiv send waited on the network";

    server.restart();
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "through the outage"), kArrival)) << n1.bridge().err();
    EXPECT_TRUE(n1.bridge().wait_for_err("kiv bridge: reconnected to", kArrival)) << n1.bridge().err();
}

TEST(FleetRelay, NoBridgeRunningIsSaidAndTheOutboxHolds) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    ASSERT_EQ(run_kiv({"bridge", "--stop"}, n1.options()).status, 0);
    EXPECT_EQ(n1.wait_bridge_exit(kArrival), 0);

    // --no-queue refuses what could only wait in the outbox, before anything is written.
    const KivResult refused = run_kiv({"send", "B@n2", "never queued", "--from", "A", "--no-queue"}, n1.options());
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "kiv: B@n2 is not in this home; a message for another node always waits in the fleet outbox; "
              "not queued (--no-queue)\n");

    const KivResult sent = n1.send("B@n2", "held in the outbox", "A");
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err),
              "kiv: queued for B@n2 (message …)\n"
              "kiv: no bridge runs for this home; the message waits in the outbox until `kiv bridge` runs\n");
    n1.start_bridge();
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "held in the outbox"), kArrival)) << n1.bridge().err();
    // One sender's messages arrive in order: a refused message queued after all would be first.
    EXPECT_EQ(b->out().find("never queued"), std::string::npos) << b->out();
}

// SQLite's busy waits are not first come, first served: among many writers one can lose every
// round of a busy time-out. A send keeps trying while another connection holds the outbox.
TEST(FleetRelay, ASendOutwaitsAWriterHoldingTheOutboxPastOneBusyTimeOut) {
    NatsServer server;
    FleetNode n1("n1", server);
    n1.start_bridge();
    ASSERT_EQ(run_kiv({"bridge", "--stop"}, n1.options()).status, 0);
    ASSERT_EQ(n1.wait_bridge_exit(kArrival), 0);

    const auto writer = common::open_database(fleet::fleet_file(n1.home().home() / "kivery"));
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(common::execute(*writer, "BEGIN IMMEDIATE"));
    KivChild send({"send", "B@n2", "after the lock", "--from", "A"}, n1.options());
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // past the 5 s busy time-out
    EXPECT_EQ(send.wait_exit(0), std::nullopt) << send.err();
    ASSERT_TRUE(common::execute(*writer, "COMMIT"));

    EXPECT_EQ(send.wait_exit(kArrival), 0);
    EXPECT_EQ(fleet_masked(send.err()),
              "kiv: queued for B@n2 (message …)\n"
              "kiv: no bridge runs for this home; the message waits in the outbox until `kiv bridge` runs\n");
}

// A bridge that ends between a step and its bookkeeping: the relay after the stream acknowledged
// the message and before the outbox forgot it (the next bridge publishes it again under the same
// message id), or the receiver after handing the message over and before acknowledging it (the
// stream delivers it again to the next bridge, which knows it was handed over).
TEST(FleetRelay, ABridgeThatDiesBetweenAStepAndItsBookkeepingShowsTheMessageOnce) {
    struct Case {
        const char* point;
        bool on_sender;  // the relay of n1, else the receiver of n2
    };
    for (const Case c : {Case{"fleet-published", true}, Case{"fleet-handed", false}}) {
        SCOPED_TRACE(c.point);
        NatsServer server;
        FleetNode n1("n1", server);
        FleetNode n2("n2", server);
        FleetNode& dying = c.on_sender ? n1 : n2;
        FleetNode& steady = c.on_sender ? n2 : n1;
        steady.start_bridge();
        auto b = n2.start_poll("B");
        ASSERT_TRUE(b->wait_for_err("READY", kArrival));
        dying.start_bridge(c.point);
        ASSERT_EQ(n1.send("B@n2", "only once", "A").status, 0);
        ASSERT_TRUE(dying.wait_bridge_exit(kArrival).has_value()) << dying.bridge().err();
        dying.start_bridge();
        ASSERT_EQ(n1.send("B@n2", "the next one", "A").status, 0);
        ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", "the next one"), 60000)) << b->out();
        EXPECT_EQ(b->out(), msg_event("A@n1", "only once") + msg_event("A@n1", "the next one"));
    }
}

TEST(FleetRelay, AReceivingBridgeKilledMidStreamLosesNothingAndRepeatsAtMostOne) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const std::vector<std::string> senders{"A1", "A2"};
    constexpr int kCount = 40;
    send_numbered(n1, "B@n2", senders, 0, kCount / 2);
    ASSERT_TRUE(b->wait_for_out(msg_event("A1@n1", numbered("A1", 3)), kArrival)) << b->out();
    n2.kill_bridge();
    send_numbered(n1, "B@n2", senders, kCount / 2, kCount);
    n2.start_bridge();
    ASSERT_TRUE(b->wait_for_out(msg_event("A2@n1", numbered("A2", kCount - 1)), 90000)) << b->out();
    // A kill between handing a message over and recording its id shows that one message again.
    expect_each_once_in_order(b->out(), senders, kCount, "n1", 1);
}

TEST(FleetRelay, ABrokerKilledMidStreamLosesNothing) {
    TwoNodes fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const std::vector<std::string> senders{"A1", "A2"};
    constexpr int kCount = 30;
    send_numbered(n1, "B@n2", senders, 0, kCount / 2);
    server.kill();
    send_numbered(n1, "B@n2", senders, kCount / 2, kCount);
    server.restart();
    ASSERT_TRUE(b->wait_for_out(msg_event("A2@n1", numbered("A2", kCount - 1)), 60000))
        << b->out() << n1.bridge().err() << n2.bridge().err();
    expect_each_once_in_order(b->out(), senders, kCount, "n1");
}

TEST(FleetRelay, ASecondBridgeForTheSameHomeRefuses) {
    NatsServer server;
    FleetNode n1("n1", server);
    n1.start_bridge();
    const KivResult second = run_kiv({"bridge"}, n1.options());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("kiv: a bridge already runs for this home ("), std::string::npos) << second.err;
    EXPECT_TRUE(second.err.ends_with("); stop it with kiv bridge --stop\n")) << second.err;
}

}  // namespace
}  // namespace vyr::test
