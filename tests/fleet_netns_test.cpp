// Two nodes that are really two machines as far as the network goes: n2 runs in a network
// namespace of its own (its own loopback), joined to the first only by a virtual cable on which
// the broker listens. A message still crosses, and nothing of n1's loopback is reachable from
// n2. Needs root and `ip netns`; skipped where the system refuses them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/census.h"
#include "platform/capture.h"
#include "platform/process.h"
#include "fleet/broker.h"
#include "support/agent_home.h"
#include "support/fleet_node.h"
#include "support/kiv_child.h"
#include "support/nats_server.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

constexpr int kArrival = 30000;  // generous: the machine is shared and busy
constexpr const char* kIp = "/usr/sbin/ip";

bool ip(const std::vector<std::string>& args) {
    const auto run = platform::run_and_capture(kIp, args);
    return run && run->status == 0;
}

// A namespace with its loopback up and a virtual cable to this one: the host end has
// 10.213.<n>.1, the inside end 10.213.<n>.2. Removed (cable included) with the value.
class NetNamespace {
public:
    static std::unique_ptr<NetNamespace> create(int n) {
        const std::string name = "vyr-" + std::to_string(platform::current_pid()) + "-" + std::to_string(n);
        if (!ip({"netns", "add", name})) return nullptr;
        auto made = std::unique_ptr<NetNamespace>(new NetNamespace(name, n));
        made->inner_end_ = "vyri" + std::to_string(platform::current_pid() % 100000) + "n" + std::to_string(n);
        const std::string host_end = "vyrh" + std::to_string(platform::current_pid() % 100000) + "n" + std::to_string(n);
        const std::string inner_end = "vyri" + std::to_string(platform::current_pid() % 100000) + "n" + std::to_string(n);
        const bool wired = ip({"link", "add", host_end, "type", "veth", "peer", "name", inner_end}) &&
                           ip({"link", "set", inner_end, "netns", name}) &&
                           ip({"addr", "add", made->host_address() + "/30", "dev", host_end}) &&
                           ip({"link", "set", host_end, "up"}) &&
                           ip({"-n", name, "addr", "add", made->inner_address() + "/30", "dev", inner_end}) &&
                           ip({"-n", name, "link", "set", inner_end, "up"}) &&
                           ip({"-n", name, "link", "set", "lo", "up"});
        return wired ? std::move(made) : nullptr;
    }
    ~NetNamespace() { ip({"netns", "delete", name_}); }  // takes the cable with it
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    /// Takes the inside end of the cable down, as a pulled plug: packets vanish, no side is told.
    /// (The host end keeps its address, on which the server and this side's node go on talking.)
    bool cut() const { return ip({"-n", name_, "link", "set", inner_end_, "down"}); }
    bool mend() const { return ip({"-n", name_, "link", "set", inner_end_, "up"}); }

    std::string host_address() const { return "10.213." + std::to_string(n_) + ".1"; }
    std::string inner_address() const { return "10.213." + std::to_string(n_) + ".2"; }

    /// Options that run kiv inside the namespace, with the arguments `inside` gives.
    KivOptions run_inside(KivOptions options) const {
        options.program = kIp;
        return options;
    }
    std::vector<std::string> inside(std::vector<std::string> args) const {
        args.insert(args.begin(), {"netns", "exec", name_, kiv_path().string()});
        return args;
    }
    /// True when a TCP connection from inside the namespace to 127.0.0.1:port succeeds.
    bool loopback_reaches(int port) const {
        const auto run = platform::run_and_capture(
            kIp, {"netns", "exec", name_, "bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)});
        return run && run->status == 0;
    }

private:
    NetNamespace(std::string name, int n) : name_(std::move(name)), n_(n) {}
    std::string name_;
    int n_;
    std::string inner_end_;
};

// One user per node; the server listens on an address of this machine that is not loopback.
constexpr const char* kCableServerConfig =
    "listen: 0.0.0.0:4222\n"
    "jetstream { store_dir: \"/unused\" }\n"
    "accounts { FLEET { jetstream: enabled, users: [\n"
    "  { user: n1, password: secret-n1 }, { user: n2, password: secret-n2 } ] } }\n";

std::string cable_url(const NatsServer& server, const std::string& user, const std::string& address) {
    return "nats://" + user + ":secret-" + user + "@" + address + ":" + std::to_string(server.port());
}

// The agent's registry row, once it is there.
std::optional<common::RegistryRow> registry_row(const AgentHome& home, const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrival);
    do {
        if (const auto rows = common::registered_agents(home.home() / "kivery")) {
            for (const auto& row : *rows) {
                if (row.id == id) return row;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// Waits until the home's copy of the fleet roster holds the id at the node in the state.
bool wait_for_roster_entry(const KivOptions& home, const std::string& id, const std::string& node,
                           const std::string& state, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string wanted =
        "\"agent\": \"" + id + "\",\n    \"node\": \"" + node + "\",\n    \"state\": \"" + state + "\"";
    do {
        const KivResult listed = run_kiv({"agents", "--fleet", "--json"}, home);
        if (listed.status == 0 && listed.out.find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool namespaces_allowed() {
    if (on_windows() || !std::filesystem::exists(kIp)) return false;
    const std::string probe = "vyr-probe-" + std::to_string(platform::current_pid());
    if (!ip({"netns", "add", probe})) return false;
    ip({"netns", "delete", probe});
    return true;
}

// n1 on this machine's side of the cable, n2 inside the namespace, the server on the cable: each
// with its bridge running and an agent listening (A on n1, B on n2).
struct CableFleet {
    std::unique_ptr<NetNamespace> cable;
    std::unique_ptr<NatsServer> server;
    AgentHome n1_home;
    AgentHome n2_home;
    KivOptions n1;
    KivOptions n2;
    std::unique_ptr<KivChild> bridge1;
    std::unique_ptr<KivChild> bridge2;
    std::unique_ptr<KivChild> a;
    std::unique_ptr<KivChild> b;

    // Empty when the system refuses namespaces (then the test skips).
    std::string start() {
        if (!namespaces_allowed()) return "network namespaces need root and ip(8)";
        cable = NetNamespace::create(1 + static_cast<int>(platform::current_pid() % 200));
        if (!cable) return "this system makes namespaces but refuses to wire one (veth)";
        server = std::make_unique<NatsServer>(kCableServerConfig, cable->host_address());
        n1 = n1_home.options({{"VYR_NODE", "n1"},
                              {"VYR_FLEET", cable_url(*server, "n1", cable->host_address())},
                              {"VYR_FLEET_CREDS", std::nullopt}});
        n2 = cable->run_inside(n2_home.options({{"VYR_NODE", "n2"},
                                                {"VYR_FLEET", cable_url(*server, "n2", cable->host_address())},
                                                {"VYR_FLEET_CREDS", std::nullopt}}));
        bridge1 = std::make_unique<KivChild>(std::vector<std::string>{"bridge"}, n1);
        bridge2 = std::make_unique<KivChild>(cable->inside({"bridge"}), n2);
        EXPECT_TRUE(bridge1->wait_for_err("kiv bridge: connected to", kArrival)) << bridge1->err();
        EXPECT_TRUE(bridge2->wait_for_err("kiv bridge: connected to", kArrival)) << bridge2->err();
        a = std::make_unique<KivChild>(poll_args("A"), n1);
        b = std::make_unique<KivChild>(cable->inside(poll_args("B")), n2);
        EXPECT_TRUE(a->wait_for_err("READY", kArrival)) << a->err();
        EXPECT_TRUE(b->wait_for_err("READY", kArrival)) << b->err();
        return {};
    }
};

TEST(FleetNamespaces, AMessageCrossesToANodeWithItsOwnLoopback) {
    CableFleet fleet;
    if (const auto why = fleet.start(); !why.empty()) GTEST_SKIP() << why;
    auto& [cable, server, n1_home, n2_home, n1, n2, bridge1, bridge2, a, b] = fleet;

    // The two loopbacks are apart: A's listening port is not there from inside n2.
    const auto a_row = registry_row(n1_home, "A");
    ASSERT_TRUE(a_row) << a->err();
    const auto a_port = std::stoi(a_row->address.substr(a_row->address.rfind(':') + 1));
    EXPECT_FALSE(cable->loopback_reaches(a_port));

    const KivResult sent = run_kiv({"send", "B@n2", "over the cable", "--from", "A"}, n1);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\n");
    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", "over the cable"), kArrival)) << b->out() << bridge2->err();

    const KivResult answer = run_kiv(cable->inside({"send", "A@n1", "and back", "--from", "B"}), n2);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(fleet_masked(answer.err), "kiv: queued for A@n1 (message …)\n");
    EXPECT_TRUE(a->wait_for_out(msg_event("B@n2", "and back"), kArrival)) << a->out() << bridge1->err();
    // No password in the bridges' lines.
    EXPECT_EQ(bridge1->err().find("secret"), std::string::npos) << bridge1->err();
    EXPECT_EQ(bridge2->err().find("secret"), std::string::npos) << bridge2->err();
}

// The cable is cut for longer than the roster keeps an entry that is not written again, while A
// sends to the bare id B: B stays known (at n2, last seen before the cut), every send says so, and
// once the cable is back every message reaches B once, in the order sent.
TEST(FleetNamespaces, MessagesToABareIdKeepTheirOrderThroughACutLongerThanTheRoster) {
    CableFleet fleet;
    if (const auto why = fleet.start(); !why.empty()) GTEST_SKIP() << why;
    auto& [cable, server, n1_home, n2_home, n1, n2, bridge1, bridge2, a, b] = fleet;
    ASSERT_TRUE(wait_for_roster_entry(n1, "B", "n2", "listening", kArrival)) << bridge1->err();

    int sent = 0;
    const auto send_for = [&](std::chrono::seconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        do {
            const KivResult result = run_kiv({"send", "B", numbered("A", sent), "--from", "A"}, n1);
            ASSERT_EQ(result.status, 0) << result.err;
            ASSERT_EQ(fleet_masked(result.err), "kiv: queued for B@n2 (message …)\n") << "message " << sent;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } while (std::chrono::steady_clock::now() < until);
    };
    send_for(std::chrono::seconds(2));
    ASSERT_TRUE(cable->cut());
    send_for(fleet::kRosterTtl + std::chrono::seconds(15));
    // The roster has forgotten n2's entries by now; n1 keeps B as last seen there.
    EXPECT_TRUE(wait_for_roster_entry(n1, "B", "n2", "gone", 10000)) << bridge1->err();
    ASSERT_TRUE(cable->mend());
    send_for(std::chrono::seconds(2));

    ASSERT_TRUE(b->wait_for_out(msg_event("A@n1", numbered("A", sent - 1)), 3 * kArrival))
        << b->out() << bridge1->err() << bridge2->err();
    expect_each_once_in_order(b->out(), {"A"}, sent, "n1");
}

}  // namespace
}  // namespace vyr::test
