// kiv bridge's life: what it refuses before it connects, and how it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/fleet_node.h"
#include "support/nats_operator.h"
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
         "kiv: the node name \"a.b\" (VYR_NODE) cannot be used: it may hold only letters, "
         "digits, '-' and '_'\n"},
        {"remote without credentials", {{"VYR_FLEET", "nats://127.0.0.1:1,tls://10.0.0.9:4222"}, {"VYR_NODE", "n1"}},
         {"bridge"},
         "kiv: tls://10.0.0.9:4222 is not on this machine and no credentials are given (VYR_FLEET_CREDS or "
         "user:password@ in the URL); pass --insecure to connect anyway\n"},
        {"a name that starts like a loopback address", {{"VYR_FLEET", "nats://127.0.0.1.attacker.example:4222"}, {"VYR_NODE", "n1"}},
         {"bridge"},
         "kiv: nats://127.0.0.1.attacker.example:4222 is not on this machine and no credentials are given "
         "(VYR_FLEET_CREDS or user:password@ in the URL); pass --insecure to connect anyway\n"},
        {"a name that starts with 127", {{"VYR_FLEET", "nats://localhost:1,nats://[::1]:1,nats://127.attacker.example:4222"}, {"VYR_NODE", "n1"}},
         {"bridge"},
         "kiv: nats://127.attacker.example:4222 is not on this machine and no credentials are given "
         "(VYR_FLEET_CREDS or user:password@ in the URL); pass --insecure to connect anyway\n"},
        {"bad hold", {{"VYR_FLEET", "nats://127.0.0.1:1"}, {"VYR_NODE", "n1"}}, {"bridge", "--hold", "soon"},
         "kiv: --hold wants a duration such as 7d or 12h, not \"soon\"\n"},
        {"stop without a bridge", {{"VYR_NODE", "n1"}}, {"bridge", "--stop"}, "kiv: no bridge runs for this home\n"},
        {"credentials file missing",
         {{"VYR_FLEET", "nats://127.0.0.1:1"}, {"VYR_NODE", "n1"}, {"VYR_FLEET_CREDS", "/nonexistent-vyr/n1.creds"}},
         {"bridge"},
         "kiv: cannot read the credentials file /nonexistent-vyr/n1.creds (VYR_FLEET_CREDS): No such file or directory "
         "(os error 2)\n"},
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
    // The bridge's own words when it ends otherwise (a sanitizer's report under the sanitizer build).
    EXPECT_EQ(bridge.wait_exit(20000), 0) << bridge.err();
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
    // Its own close of the connection is no loss of the broker, and no failed fetch.
    EXPECT_EQ(bridge.err(), "kiv bridge: connected to " + server.url() + " as node n1\n"
                            "kiv bridge: stopped\n");
}

}  // namespace
}  // namespace vyr::test

namespace vyr::test {
namespace {


// The example server lets each node send, read its own consumers and keep its own roster keys;
// a permission it lacks would show as a message or roster entry that never arrives.
TEST(FleetBridge, TheExampleServerConfigurationCarriesTheWholeFleet) {
    const std::string config = shipped_server_config();
    ASSERT_NE(config.find("NODE_N1"), std::string::npos);
    NatsServer server(config);
    const std::string port = std::to_string(server.port());
    FleetNode n1("n1", server);
    FleetNode n2("n2", server);
    const EnvChanges n1_env{{"VYR_FLEET", "nats://n1:change-me-n1@127.0.0.1:" + port}};
    const EnvChanges n2_env{{"VYR_FLEET", "nats://n2:change-me-n2@127.0.0.1:" + port}};
    KivChild bridge1({"bridge"}, n1.options(n1_env));
    KivChild bridge2({"bridge"}, n2.options(n2_env));
    ASSERT_TRUE(bridge1.wait_for_err("kiv bridge: connected to nats://127.0.0.1:" + port + " as node n1\n", 20000))
        << bridge1.err();
    ASSERT_TRUE(bridge2.wait_for_err("kiv bridge: connected to nats://127.0.0.1:" + port + " as node n2\n", 20000))
        << bridge2.err();
    auto b = n2.start_poll("B");
    ASSERT_TRUE(wait_for_roster(n1, "B", "n2", 30000)) << bridge1.err() << bridge2.err();
    ASSERT_EQ(n1.send("B", "by roster", "A").status, 0);
    ASSERT_EQ(n1.send("C", "held", "A", {"--new-agent"}).status, 0);
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "by roster"), 30000)) << bridge1.err() << bridge2.err();
    auto c = n2.start_poll("C");
    EXPECT_TRUE(c->wait_for_out(msg_event("A@n1", "held"), 30000)) << bridge1.err() << bridge2.err();
    // The password stays out of the log lines.
    EXPECT_EQ(bridge1.err().find("change-me"), std::string::npos) << bridge1.err();
}

}  // namespace
}  // namespace vyr::test

namespace vyr::test {
namespace {

// Two homes under one node name would split the node's messages between them: the second bridge
// is refused while the first runs, and may start once it has stopped.
TEST(FleetBridge, ASecondHomeUnderALiveNodeNameIsRefusedWithBothHomesNamed) {
    NatsServer server;
    FleetNode first("n2", server);
    FleetNode second("n2", server);
    KivChild& running = first.start_bridge();
    const KivResult refused = run_kiv({"bridge"}, second.options(), 30000);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string expected_start = "kiv bridge: connected to " + server.url() + " as node n2\n" +
                                       "kiv: the node name n2 is held by the running bridge of another home (" +
                                       first.home().home().string() + " on host ";
    EXPECT_TRUE(refused.err.starts_with(expected_start)) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(", pid " + std::to_string(running.pid()) + "); this home is " +
                                      second.home().home().string() + ": give each home its own VYR_NODE\n"))
        << refused.err;

    ASSERT_EQ(run_kiv({"bridge", "--stop"}, first.options()).status, 0);
    ASSERT_EQ(first.wait_bridge_exit(20000), 0);
    second.start_bridge();
    // The first home's bridge, started again, is now the one refused.
    EXPECT_EQ(run_kiv({"bridge"}, first.options(), 30000).status, 1);
}

// Without VYR_NODE a home takes the host name and the start of its own token, and keeps it.
TEST(FleetBridge, TheDefaultNodeNameIsTheHomesOwnAndStable) {
    NatsServer server;
    FleetNode one("unused", server);
    FleetNode other("unused", server);
    const auto node_of = [](FleetNode& node) {
        KivChild bridge({"bridge"}, node.options({{"VYR_NODE", std::nullopt}}));
        EXPECT_TRUE(bridge.wait_for_err(" as node ", 20000)) << bridge.err();
        EXPECT_TRUE(bridge.interrupt());
        EXPECT_EQ(bridge.wait_exit(20000), 0) << bridge.err();
        const std::string err = bridge.err();
        const auto at = err.find(" as node ") + 9;
        return err.substr(at, err.find('\n', at) - at);
    };
    const std::string first = node_of(one);
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9][A-Za-z0-9_-]*-[0-9a-f]{4}"))) << first;
    EXPECT_EQ(node_of(one), first);
    EXPECT_NE(node_of(other), first);
}

}  // namespace
}  // namespace vyr::test

namespace vyr::test {
namespace {

TEST(FleetBridge, ABrokerItCannotReachOrOneWithoutJetStreamIsSaidOnce) {
    AgentHome home;
    const std::string dead = "nats://127.0.0.1:" + std::to_string(free_loopback_port());
    KivChild waiting({"bridge"}, home.options({{"VYR_FLEET", dead}, {"VYR_NODE", "n1"}}));
    const std::string unreachable = "kiv bridge: cannot reach the broker at " + dead + "; trying again in the background\n";
    ASSERT_TRUE(waiting.wait_for_err(unreachable, 20000)) << waiting.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few rounds of trying
    ASSERT_TRUE(waiting.interrupt());
    EXPECT_EQ(waiting.wait_exit(20000), 0) << waiting.err();
    EXPECT_EQ(waiting.err(), unreachable + "kiv bridge: stopped\n");

    NatsServer plain("listen: 127.0.0.1:4222\n");
    FleetNode n1("n1", plain);
    KivChild bridge({"bridge"}, n1.options());
    EXPECT_TRUE(bridge.wait_for_err("kiv bridge: the server has no JetStream, which the fleet needs: start nats-server "
                                    "with -js, or with jetstream { } in its configuration\n",
                                    20000))
        << bridge.err();
    ASSERT_TRUE(bridge.interrupt());
    EXPECT_EQ(bridge.wait_exit(20000), 0) << bridge.err();
}

// A server in operator mode: each node logs in with its credentials file (a user JWT and its nkey
// seed); a file whose seed is not the JWT's key is refused, and the bridge says so.
// The receiving bridge waits for its node's messages in a long poll of several seconds: a message
// that comes during the wait is handed over when it comes, not when the wait is over.
TEST(FleetBridge, AMessageThatComesDuringTheLongWaitIsHandedOverAtOnce) {
    NatsServer server;
    FleetNode n1("n1", server);
    FleetNode n2("n2", server);
    n1.start_bridge();
    n2.start_bridge();
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", 20000)) << b->err();
    ASSERT_EQ(n1.send("B@n2", "warm", "A").status, 0);
    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", "warm"), 20000)) << b->out();
    // Each send follows the last event, as the receiver begins a new wait of 5 s.
    for (int i = 0; i < 3; ++i) {
        const std::string body = "at once " + std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(n1.send("B@n2", body, "A").status, 0);
        ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", body), 20000)) << b->out();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << body;
    }
}

TEST(FleetBridge, ABridgeLogsInWithACredentialsFileAndARefusedLoginIsSaid) {
    const NatsOperator op({"n1", "n2"});
    NatsServer server(op.server_config());
    TempDir keys;
    for (const std::string node : {"n1", "n2"}) write_text_file(keys.path() / (node + ".creds"), op.creds(node));
    write_text_file(keys.path() / "wrong.creds", op.creds_with_wrong_seed("n2"));
    FleetNode n1("n1", server.url(), {{"VYR_FLEET_CREDS", (keys.path() / "n1.creds").string()}});
    FleetNode n2("n2", server.url(), {{"VYR_FLEET_CREDS", (keys.path() / "n2.creds").string()}});
    n1.start_bridge();
    n2.start_bridge();
    auto b = n2.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", 20000)) << b->err();
    ASSERT_EQ(n1.send("B@n2", "signed with a key", "A").status, 0);
    EXPECT_TRUE(b->wait_for_out(msg_event("A@n1", "signed with a key"), 20000)) << b->out() << n1.bridge().err();

    AgentHome home;
    KivChild refused({"bridge"}, home.options({{"VYR_FLEET", server.url()}, {"VYR_NODE", "n3"},
                                               {"VYR_FLEET_CREDS", (keys.path() / "wrong.creds").string()}}));
    const std::string line = "kiv bridge: the broker at " + server.url() +
                             " refused this node's login (the user and password in VYR_FLEET, or VYR_FLEET_CREDS); "
                             "trying again in the background\n";
    ASSERT_TRUE(refused.wait_for_err(line, 20000)) << refused.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few rounds of trying
    ASSERT_TRUE(refused.interrupt());
    EXPECT_EQ(refused.wait_exit(20000), 0);
    EXPECT_EQ(refused.err(), line + "kiv bridge: stopped\n");
}

}  // namespace
}  // namespace vyr::test
