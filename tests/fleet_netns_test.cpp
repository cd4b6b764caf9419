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
#include "support/agent_home.h"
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

bool namespaces_allowed() {
    if (on_windows() || !std::filesystem::exists(kIp)) return false;
    const std::string probe = "vyr-probe-" + std::to_string(platform::current_pid());
    if (!ip({"netns", "add", probe})) return false;
    ip({"netns", "delete", probe});
    return true;
}

TEST(FleetNamespaces, AMessageCrossesToANodeWithItsOwnLoopback) {
    if (!namespaces_allowed()) GTEST_SKIP() << "network namespaces need root and ip(8)";
    const auto cable = NetNamespace::create(1 + static_cast<int>(platform::current_pid() % 200));
    if (!cable) GTEST_SKIP() << "this system makes namespaces but refuses to wire one (veth)";
    NatsServer server(kCableServerConfig, cable->host_address());

    AgentHome n1_home;
    AgentHome n2_home;
    const KivOptions n1 = n1_home.options({{"VYR_NODE", "n1"},
                                           {"VYR_FLEET", cable_url(server, "n1", cable->host_address())},
                                           {"VYR_FLEET_CREDS", std::nullopt}});
    const KivOptions n2 = cable->run_inside(n2_home.options({{"VYR_NODE", "n2"},
                                                             {"VYR_FLEET", cable_url(server, "n2", cable->host_address())},
                                                             {"VYR_FLEET_CREDS", std::nullopt}}));
    KivChild bridge1({"bridge"}, n1);
    KivChild bridge2(cable->inside({"bridge"}), n2);
    ASSERT_TRUE(bridge1.wait_for_err("kiv bridge: connected to", kArrival)) << bridge1.err();
    ASSERT_TRUE(bridge2.wait_for_err("kiv bridge: connected to", kArrival)) << bridge2.err();
    KivChild a(poll_args("A"), n1);
    KivChild b(cable->inside(poll_args("B")), n2);
    ASSERT_TRUE(a.wait_for_err("READY", kArrival)) << a.err();
    ASSERT_TRUE(b.wait_for_err("READY", kArrival)) << b.err();

    // The two loopbacks are apart: A's listening port is not there from inside n2.
    const auto a_row = registry_row(n1_home, "A");
    ASSERT_TRUE(a_row) << a.err();
    const auto a_port = std::stoi(a_row->address.substr(a_row->address.rfind(':') + 1));
    EXPECT_FALSE(cable->loopback_reaches(a_port));

    const KivResult sent = run_kiv({"send", "B@n2", "over the cable", "--from", "A"}, n1);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(fleet_masked(sent.err), "kiv: queued for B@n2 (message …)\n");
    ASSERT_TRUE(b.wait_for_out(msg_event("A@n1", "over the cable"), kArrival)) << b.out() << bridge2.err();

    const KivResult answer = run_kiv(cable->inside({"send", "A@n1", "and back", "--from", "B"}), n2);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(fleet_masked(answer.err), "kiv: queued for A@n1 (message …)\n");
    EXPECT_TRUE(a.wait_for_out(msg_event("B@n2", "and back"), kArrival)) << a.out() << bridge1.err();
    // No password in the bridges' lines.
    EXPECT_EQ(bridge1.err().find("secret"), std::string::npos) << bridge1.err();
    EXPECT_EQ(bridge2.err().find("secret"), std::string::npos) << bridge2.err();
}

}  // namespace
}  // namespace vyr::test
