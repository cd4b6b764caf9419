// A fleet on a three-server NATS cluster: the streams keep three replicas, so a server that stops
// mid-stream (the stream's leader, the worst one to lose) costs a new election, never a message.
#include <gtest/gtest.h>

#include "support/fleet_node.h"
#include "support/nats_server.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 60000;  // generous: a cluster elects a leader in seconds, the machine is busy

TEST(FleetCluster, AServerStoppedMidStreamLosesNothing) {
    NatsCluster cluster(3);
    const EnvChanges three_replicas{{"VYR_FLEET_REPLICAS", "3"}};
    FleetNode n1("n1", cluster.urls(), three_replicas);
    FleetNode n2("n2", cluster.urls(), three_replicas);
    n1.start_bridge();
    n2.start_bridge();
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival));
    const std::vector<std::string> senders{"A1", "A2"};
    constexpr int kCount = 30;
    send_numbered(n1, "B@n2", senders, 0, kCount / 2);
    ASSERT_TRUE(b->wait_for_out(msg_event("A1@n1", numbered("A1", 2)), kArrival)) << b->out() << n1.bridge().err();

    const auto leader = cluster.stream_leader("VYR_MSG", kArrival);
    ASSERT_TRUE(leader.has_value());
    cluster.server(*leader).kill();
    send_numbered(n1, "B@n2", senders, kCount / 2, kCount);
    ASSERT_TRUE(b->wait_for_out(msg_event("A2@n1", numbered("A2", kCount - 1)), 2 * kArrival))
        << b->out() << n1.bridge().err() << n2.bridge().err();
    expect_each_once_in_order(b->out(), senders, kCount, "n1");
}

}  // namespace
}  // namespace vyr::test
