// An agent that stops on one node and starts on another: what was sent to it meanwhile, waiting
// in the first node's spool, follows it through the fleet, and the first spool lets it go.
#include <gtest/gtest.h>

#include "support/fleet_node.h"
#include "support/nats_server.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;

// The messages are moved one at a time, each committed to the outbox before the spool lets it go:
// a bridge killed between the two passes that one message on twice, and loses none.
TEST(FleetMove, MessagesWaitingForAnAgentFollowItToItsNewNode) {
    struct Case {
        const char* name;
        std::optional<std::string> kill_at;
        std::size_t repeats;
    };
    for (const Case c : {Case{"steady", std::nullopt, 0}, Case{"killed between outbox and spool", "fleet-moved:2", 1}}) {
        SCOPED_TRACE(c.name);
        NatsServer server;
        FleetNode n1("n1", server);
        FleetNode n2("n2", server);
        n2.start_bridge();
        n1.start_bridge(c.kill_at);
        auto on_n1 = n1.start_poll("B");
        ASSERT_TRUE(on_n1->wait_for_err("READY", kArrival));
        on_n1->kill();
        ASSERT_TRUE(on_n1->wait_exit(kArrival).has_value());

        const std::vector<std::string> senders{"A1", "A2"};
        constexpr int kCount = 4;
        send_numbered(n1, "B", senders, 0, kCount);
        ASSERT_EQ(queued_messages_in(n1, "B"), 2u * kCount);

        auto on_n2 = n2.start_poll("B");
        if (c.kill_at) {
            ASSERT_TRUE(n1.wait_bridge_exit(kArrival).has_value()) << n1.bridge().err();
            n1.start_bridge();
        }
        ASSERT_TRUE(on_n2->wait_for_out(msg_event("A2@n1", numbered("A2", kCount - 1)), 2 * kArrival))
            << on_n2->out() << n1.bridge().err();
        expect_each_once_in_order(on_n2->out(), senders, kCount, "n1", c.repeats);
        EXPECT_EQ(queued_messages_in(n1, "B"), 0u);
    }
}

}  // namespace
}  // namespace vyr::test
