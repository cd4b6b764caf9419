// Message ids on the fleet are taken from the wire as the sender wrote them: the stream drops a
// message whose id it has seen lately, and a receiving bridge skips one whose id it has handed
// over. Every node sees some of another node's ids (the messages it gets, the held ones); none may
// use them to make another node's messages vanish. Each attack runs as a raw client with node n2's
// credentials on the shipped server configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet_names.h"
#include "support/fleet_node.h"
#include "support/nats_peer.h"
#include "support/nats_server.h"
#include "support/send_answer.h"
#include "support/wait_until.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;

// What a node that saw one message id would guess for the sender's next ones: the same id with
// its sequence number raised, whatever else it holds.
std::vector<std::string> guessed_successors(const std::string& seen, int how_many) {
    const auto dash = seen.find('-');
    const auto end = seen.find_first_not_of("0123456789", dash + 1);
    const std::string head = seen.substr(0, dash + 1);
    const std::string tail = end == std::string::npos ? "" : seen.substr(end);
    const long long seq = std::stoll(seen.substr(dash + 1, end - dash - 1));
    std::vector<std::string> guesses;
    for (int k = 1; k <= how_many; ++k) guesses.push_back(head + std::to_string(seq + k) + tail);
    return guesses;
}

TEST(FleetIds, AnotherNodeCannotSwallowMessagesByPublishingUnderTheirIdsFirst) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const KivResult first = n1.send("B@n2", "first", "A");
    const auto seen = fleet_message_ids(first.err);
    ASSERT_EQ(seen.size(), 1u) << first.err;
    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", "first"), kArrival)) << b->out() << n2.bridge().err();

    // Stored for a node no bridge reads, under the ids n1 would give its next messages.
    NatsPeer mallory(node_url(server, "n2"), "n2");
    for (const auto& guess : guessed_successors(seen[0], 20)) {
        ASSERT_TRUE(mallory.publish("vyr.msg.n9.n2." + fleet::id_token("x"), "decoy", {{"Nats-Msg-Id", guess}})) << guess;
    }
    send_numbered(n1, "B@n2", {"A"}, 0, 5);
    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", numbered("A", 4)), kArrival)) << b->out() << n1.bridge().err();
    expect_each_once_in_order(b->out(), {"A"}, 5, "n1");
}

// Every node reads the held messages, ids included, so another node can send the receiver a
// message of its own under a held message's id before the held one is taken.
TEST(FleetIds, AMessageUnderAHeldMessagesIdFromAnotherNodeDoesNotHideIt) {
    ShippedFleet fleet;
    auto& [server, n1, n2] = fleet;
    const KivResult held = n1.send("C", "for C", "A", {"--new-agent"});
    const auto ids = fleet_message_ids(held.err);
    ASSERT_EQ(ids.size(), 1u) << held.err;

    NatsPeer mallory(node_url(server, "n2"), "n2");
    ASSERT_TRUE(mallory.publish("vyr.msg.n1.n2." + fleet::id_token("C"), "decoy",
                                {{"Nats-Msg-Id", ids[0]}, {"Vyr-From", fleet::id_token("M")}}));
    ASSERT_TRUE(wait_until([&] { return queued_messages_in(n1, "C") >= 1; }, kArrival)) << n1.bridge().err();

    auto c = n1.start_poll("C");
    EXPECT_TRUE(c->wait_for_out(msg_event("A@n1", "for C"), kArrival)) << c->out() << n1.bridge().err();
    EXPECT_TRUE(c->wait_for_out(msg_event("M@n2", "decoy"), kArrival)) << c->out();
}

// A message may name its sender's earlier message to the same id that went held for no node, to be
// handed over behind it. Another node can name held messages that do not exist: that must hold up
// no other node's messages.
TEST(FleetIds, NamingHeldMessagesThatDoNotExistHoldsUpNoOtherNode) {
    NatsServer server(shipped_server_config_with("n3"));
    FleetNode n1("n1", node_url(server, "n1"));
    FleetNode n3("n3", node_url(server, "n3"));
    n1.start_bridge();
    n3.start_bridge();
    ASSERT_TRUE(wait_for_node(n3, "n1", kArrival));
    auto a = n1.start_poll("A");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival));
    ASSERT_EQ(n3.send("A@n1", "first", "C").status, 0);
    ASSERT_TRUE(a->wait_for_out(msg_event("C@n3", "first"), kArrival)) << a->out() << n1.bridge().err();

    NatsPeer mallory(node_url(server, "n2"), "n2");
    const auto forge = [&](const std::string& n) {
        ASSERT_TRUE(mallory.publish("vyr.msg.n1.n2." + fleet::id_token("A"), "forged " + n,
                                    {{"Nats-Msg-Id", "forged-" + n}, {"Vyr-From", fleet::id_token("M")},
                                     {"Vyr-Held-Before", "no-such-message-" + n}}));
    };
    forge("1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_EQ(n3.send("A@n1", "second", "C").status, 0);
    forge("2");
    ASSERT_TRUE(a->wait_for_out(msg_event("C@n3", "second"), kArrival)) << a->out() << n1.bridge().err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(2500)) << a->out();
}

}  // namespace
}  // namespace vyr::test
