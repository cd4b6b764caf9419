// A Windows home in a fleet with a Linux home: the Windows kiv.exe under Wine runs `kiv bridge` and
// an agent, the Linux kiv runs the other home, both joined by a real nats-server on loopback.
//
// This suite is a Linux program that drives kiv.exe through Wine: a Windows program cannot start
// the Linux nats-server or the Linux kiv, while a Linux program starts all three alike. The Windows
// build registers it (with the Windows kiv.exe and the Wine prefix in VYR_WINDOWS_KIV and
// WINEPREFIX); the Linux build only compiles it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/fleet_attacks.h"
#include "support/fleet_node.h"
#include "support/nats_operator.h"
#include "support/nats_server.h"
#include "support/send_answer.h"
#include "support/wine_kiv.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 60000;  // generous: every Wine program start goes through one wineserver

// A home of the Windows kiv: every kiv of it is kiv.exe started by Wine, with the home's folders
// given as Windows paths.
class WindowsNode {
public:
    WindowsNode(std::string node, std::string url, EnvChanges env = {})
        : node_(std::move(node)), url_(std::move(url)), env_(std::move(env)) {}

    const std::string& name() const { return node_; }
    /// The home as this (Linux) program sees it.
    const std::filesystem::path& home() const { return home_.home(); }

    KivOptions options() const {
        EnvChanges env{{"VYR_NODE", node_}, {"VYR_FLEET", url_}, {"VYR_FLEET_CREDS", std::nullopt}};
        env.insert(env.end(), env_.begin(), env_.end());
        return through_wine(home_.options(std::move(env)));
    }

    std::vector<std::string> kiv_args(std::vector<std::string> args) const { return wine_kiv_args(std::move(args)); }

    KivChild& start_bridge() {
        bridge_ = std::make_unique<KivChild>(kiv_args({"bridge"}), options());
        if (!bridge_->wait_for_err("kiv bridge: connected to", kArrival)) {
            throw std::runtime_error("the Windows bridge of " + node_ + " did not connect:\n" + bridge_->err());
        }
        return *bridge_;
    }
    KivChild& bridge() { return *bridge_; }
    std::optional<int> wait_bridge_exit(int timeout_ms) { return bridge_->wait_exit(timeout_ms); }
    void kill_bridge() {
        bridge_->kill();
        bridge_->wait_exit(20000);
        bridge_.reset();
    }

    std::unique_ptr<KivChild> start_poll(const std::string& id) const {
        return std::make_unique<KivChild>(kiv_args(poll_args(id)), options());
    }
    KivResult run(std::vector<std::string> args) const { return run_kiv(kiv_args(std::move(args)), options(), kArrival); }
    KivResult send(const std::string& to, const std::string& body, const std::string& from) const {
        return run({"send", to, body, "--from", from});
    }

private:
    std::string node_;
    std::string url_;
    EnvChanges env_;
    AgentHome home_;
    std::unique_ptr<KivChild> bridge_;
};

// Both homes with their bridges, and an agent listening in each: A on Linux, W on Windows.
struct MixedFleet {
    NatsServer server;
    FleetNode lin{"lin", server};
    WindowsNode win{"win", server.url()};
    std::unique_ptr<KivChild> a;
    std::unique_ptr<KivChild> w;
    MixedFleet() {
        lin.start_bridge();
        win.start_bridge();
        a = lin.start_poll("A");
        w = win.start_poll("W");
        if (!a->wait_for_err("READY", kArrival)) throw std::runtime_error("A did not start:\n" + a->err());
        if (!w->wait_for_err("READY", kArrival)) throw std::runtime_error("W did not start:\n" + w->err());
    }
};

TEST(FleetWine, RoundTripsBothWaysBetweenAWindowsAndALinuxHome) {
    MixedFleet fleet;
    auto& [server, lin, win, a, w] = fleet;

    // Linux asks, Windows answers.
    const KivResult asked = lin.send("W@win", "status <please> & thanks", "A");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(fleet_masked(asked.err), "kiv: queued for W@win (message …)\n");
    ASSERT_TRUE(w->wait_for_out(msg_event("A@lin", "status &lt;please&gt; &amp; thanks"), kArrival))
        << w->out() << win.bridge().err();
    const KivResult answered = win.send("A@lin", "all green", "W");
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(fleet_masked(answered.err), "kiv: queued for A@lin (message …)\n");
    ASSERT_TRUE(a->wait_for_out(msg_event("W@win", "all green"), kArrival)) << a->out() << lin.bridge().err();

    // Windows asks, Linux answers.
    ASSERT_EQ(win.send("A@lin", "deploy?", "W").status, 0);
    ASSERT_TRUE(a->wait_for_out(msg_event("W@win", "deploy?"), kArrival)) << a->out();
    ASSERT_EQ(lin.send("W@win", "deployed", "A").status, 0);
    ASSERT_TRUE(w->wait_for_out(msg_event("A@lin", "deployed"), kArrival)) << w->out();

    EXPECT_EQ(w->out(), msg_event("A@lin", "status &lt;please&gt; &amp; thanks") + msg_event("A@lin", "deployed"));
    EXPECT_EQ(a->out(), msg_event("W@win", "all green") + msg_event("W@win", "deploy?"));
}

// `kiv bridge --stop` in the Windows home ends its running bridge, which says so.
TEST(FleetWine, StopEndsTheRunningWindowsBridge) {
    NatsServer server;
    WindowsNode win("win", server.url());
    win.start_bridge();
    const KivResult stop = win.run({"bridge", "--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.err, "kiv: the bridge stopped\n");
    EXPECT_EQ(win.wait_bridge_exit(kArrival), 0);
    EXPECT_TRUE(win.bridge().err().ends_with("kiv bridge: stopped\n")) << win.bridge().err();
    EXPECT_EQ(win.run({"bridge", "--stop"}).err, "kiv: no bridge runs for this home\n");
}

// A broker that wants a user and password: each home logs in with its own, given in the URL.
TEST(FleetWine, TheWindowsBridgeLogsInWithAUserAndPassword) {
    NatsServer server(
        "listen: 127.0.0.1:4222\n"
        "jetstream { store_dir: x }\n"
        "authorization { users = [ {user: lin, password: \"lin-pw\"}, {user: win, password: \"win-pw\"} ] }\n");
    const std::string at = "127.0.0.1:" + std::to_string(server.port());
    FleetNode lin("lin", "nats://lin:lin-pw@" + at);
    WindowsNode win("win", "nats://win:win-pw@" + at);
    lin.start_bridge();
    win.start_bridge();
    auto w = win.start_poll("W");
    ASSERT_TRUE(w->wait_for_err("READY", kArrival)) << w->err();
    ASSERT_EQ(lin.send("W@win", "signed in", "A").status, 0);
    EXPECT_TRUE(w->wait_for_out(msg_event("A@lin", "signed in"), kArrival)) << w->out() << win.bridge().err();
}

// A server in operator mode: the Windows bridge logs in with a credentials file (a user JWT and its
// nkey seed, signed by the client's own ed25519 code in this build), and one whose seed is not the
// JWT's key is refused and said.
TEST(FleetWine, TheWindowsBridgeLogsInWithACredentialsFile) {
    const NatsOperator op({"lin", "win"});
    NatsServer server(op.server_config());
    TempDir keys;
    write_text_file(keys.path() / "lin.creds", op.creds("lin"));
    write_text_file(keys.path() / "win.creds", op.creds("win"));
    write_text_file(keys.path() / "wrong.creds", op.creds_with_wrong_seed("win"));
    FleetNode lin("lin", server.url(), {{"VYR_FLEET_CREDS", (keys.path() / "lin.creds").string()}});
    WindowsNode win("win", server.url(), {{"VYR_FLEET_CREDS", windows_path(keys.path() / "win.creds")}});
    lin.start_bridge();
    win.start_bridge();
    auto w = win.start_poll("W");
    ASSERT_TRUE(w->wait_for_err("READY", kArrival)) << w->err();
    ASSERT_EQ(lin.send("W@win", "signed with a key", "A").status, 0);
    EXPECT_TRUE(w->wait_for_out(msg_event("A@lin", "signed with a key"), kArrival)) << w->out() << win.bridge().err();

    WindowsNode wrong("win2", server.url(), {{"VYR_FLEET_CREDS", windows_path(keys.path() / "wrong.creds")}});
    KivChild refused(wrong.kiv_args({"bridge"}), wrong.options());
    EXPECT_TRUE(refused.wait_for_err("kiv bridge: the broker at " + server.url() + " refused this node's login", kArrival))
        << refused.err();
    refused.kill();
    refused.wait_exit(kArrival);
}

// Messages both ways while the Windows bridge is killed and started again and then the broker is
// killed and started again: each arrives, in the order sent; a receiving bridge killed between
// handing a message over and recording it may show that one message again.
TEST(FleetWine, NothingIsLostWhenTheWindowsBridgeAndTheBrokerRestartMidStream) {
    MixedFleet fleet;
    auto& [server, lin, win, a, w] = fleet;
    const std::vector<std::string> senders{"A", "B"};
    const auto from_windows = [&](int from, int to) {
        for (int n = from; n < to; ++n) ASSERT_EQ(win.send("A@lin", numbered("W", n), "W").status, 0);
    };

    send_numbered(lin, "W@win", senders, 0, 5);
    from_windows(0, 2);
    win.kill_bridge();
    send_numbered(lin, "W@win", senders, 5, 10);
    from_windows(2, 4);
    win.start_bridge();
    server.kill();
    send_numbered(lin, "W@win", senders, 10, 15);
    from_windows(4, 6);
    server.restart();
    send_numbered(lin, "W@win", senders, 15, 20);
    from_windows(6, 8);

    for (const auto& sender : senders) {
        ASSERT_TRUE(w->wait_for_out(msg_event(sender + "@lin", numbered(sender, 19)), 3 * kArrival))
            << w->out() << win.bridge().err();
    }
    ASSERT_TRUE(a->wait_for_out(msg_event("W@win", numbered("W", 7)), 3 * kArrival))
        << a->out() << lin.bridge().err();
    expect_each_once_in_order(w->out(), senders, 20, "lin", 1);
    expect_each_once_in_order(a->out(), {"W"}, 8, "win");
}

// A server run from the configuration (the shipped one's users), the Windows home as n1 and the
// Linux home as n2, each with its bridge running.
struct ShippedMixedFleet {
    NatsServer server;
    WindowsNode win;
    FleetNode lin;
    explicit ShippedMixedFleet(const std::string& config)
        : server(config), win("n1", node_url(server, "n1")), lin("n2", node_url(server, "n2")) {
        win.start_bridge();
        lin.start_bridge();
    }
};

// The shipped server configuration with the Windows home as n1: what node n2 forges with its own
// credentials (a recipient id that reaches out of the home, Windows-style paths among them; a
// forged sender; a ready-made event as the body) is refused by the Windows bridge as by the Linux
// one, and touches no file.
TEST(FleetWine, TheWindowsBridgeRefusesWhatAnotherNodeForges) {
    ShippedMixedFleet fleet(shipped_server_config());
    auto& [server, win, lin] = fleet;
    auto a = win.start_poll("A");
    ASSERT_TRUE(a->wait_for_err("READY", kArrival)) << a->err();
    ASSERT_TRUE(wait_for_node(lin, "n1", kArrival)) << lin.bridge().err();
    const AttackedNode target{"n1", "A", win.home(), [&]() -> KivChild& { return win.bridge(); }, *a, windows_path};
    expect_inbound_attacks_refused(target, server, lin, kArrival);
}

// A message over the broker's limit is refused by the Windows kiv, and one already in its outbox
// is set aside by the Windows bridge without holding up the next.
TEST(FleetWine, AMessageOverTheLimitNeverHoldsUpTheWindowsBridge) {
    ShippedMixedFleet fleet(shipped_config_with_small_payloads());
    auto& [server, win, lin] = fleet;
    auto b = lin.start_poll("B");
    ASSERT_TRUE(b->wait_for_err("READY", kArrival)) << b->err();
    const SendingNode sender{win.home() / "kivery",
                             [&](const std::string& to, const std::string& body, const std::string& from) {
                                 return win.send(to, body, from);
                             },
                             [&]() -> KivChild& { return win.bridge(); }};
    expect_oversize_set_aside(sender, "B@n2", *b, "A@n1", kArrival);
}

}  // namespace
}  // namespace vyr::test
