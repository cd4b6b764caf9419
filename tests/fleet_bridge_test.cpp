// kiv bridge's life: what it refuses before it connects, and how it stops.
#include <gtest/gtest.h>

#include "support/fleet_node.h"
#include "support/nats_server.h"

namespace vyr::test {
namespace {

struct Refusal {
    const char* name;
    EnvChanges env;
    std::vector<std::string> args;
    std::string err;
};

TEST(FleetBridge, RefusesSettingsItCannotUseBeforeConnecting) {
    const std::vector<Refusal> cases{
        {"no fleet", {{"VYR_FLEET", std::nullopt}, {"VYR_NODE", "n1"}}, {"bridge"},
         "kiv: VYR_FLEET names no NATS server (for example VYR_FLEET=nats://127.0.0.1:4222)\n"},
        {"node not a token", {{"VYR_FLEET", "nats://127.0.0.1:1"}, {"VYR_NODE", "a.b"}}, {"bridge"},
         "kiv: the node name \"a.b\" (VYR_NODE, else the host name) cannot be used: it may hold only letters, "
         "digits, '-' and '_'\n"},
        {"remote without credentials", {{"VYR_FLEET", "nats://127.0.0.1:1,tls://10.0.0.9:4222"}, {"VYR_NODE", "n1"}},
         {"bridge"},
         "kiv: tls://10.0.0.9:4222 is not on this machine and no credentials are given (VYR_FLEET_CREDS or "
         "user:password@ in the URL); pass --insecure to connect anyway\n"},
        {"bad hold", {{"VYR_FLEET", "nats://127.0.0.1:1"}, {"VYR_NODE", "n1"}}, {"bridge", "--hold", "soon"},
         "kiv: --hold wants a duration such as 7d or 12h, not \"soon\"\n"},
        {"stop without a bridge", {{"VYR_NODE", "n1"}}, {"bridge", "--stop"}, "kiv: no bridge runs for this home\n"},
    };
    for (const auto& c : cases) {
        AgentHome home;
        const KivResult result = run_kiv(c.args, home.options(c.env), 20000);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

TEST(FleetBridge, AnInterruptStopsTheBridgeAndFreesTheHome) {
    NatsServer server;
    FleetNode n1("n1", server);
    KivChild& bridge = n1.start_bridge();
    ASSERT_TRUE(bridge.interrupt());
    EXPECT_EQ(n1.wait_bridge_exit(20000), 0);
    const KivResult stop = run_kiv({"bridge", "--stop"}, n1.options());
    EXPECT_EQ(stop.err, "kiv: no bridge runs for this home\n");
    n1.start_bridge();
}

TEST(FleetBridge, StopEndsTheRunningBridge) {
    NatsServer server;
    FleetNode n1("n1", server);
    KivChild& bridge = n1.start_bridge();
    const KivResult stop = run_kiv({"bridge", "--stop"}, n1.options());
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.err, "kiv: the bridge stopped\n");
    ASSERT_TRUE(bridge.wait_exit(20000).has_value());
    EXPECT_TRUE(bridge.err().ends_with("kiv bridge: stopped\n")) << bridge.err();
}

}  // namespace
}  // namespace vyr::test
