#pragma once
// One node of a test fleet: a private home with its own bridge (`kiv bridge` as a child) joined
// to a real nats-server, and the agents the test starts in it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/nats_server.h"

namespace vyr::test {

class FleetNode {
public:
    FleetNode(std::string node, const NatsServer& server);
    /// A node of a fleet on the servers the comma-separated URLs name, its bridge and agents run
    /// with the extra environment.
    FleetNode(std::string node, std::string urls, EnvChanges env = {});

    const std::string& name() const { return node_; }
    AgentHome& home() { return home_; }
    std::filesystem::path kivery() const { return home_.home() / "kivery"; }
    /// The home's options plus VYR_NODE and VYR_FLEET.
    KivOptions options(EnvChanges extra = {}) const;

    /// Starts `kiv bridge` (or the test-points build with KIV_TEST_KILL_AT=kill_at) and waits
    /// until it has connected; throws when it does not.
    KivChild& start_bridge(std::optional<std::string> kill_at = std::nullopt);
    KivChild& bridge() { return *bridge_; }
    /// Waits for the bridge to end (a test-points build that stopped itself) and forgets it.
    std::optional<int> wait_bridge_exit(int timeout_ms);
    void kill_bridge();

    /// `kiv send <to> <body> --from <from>` run in this home.
    KivResult send(const std::string& to, const std::string& body, const std::string& from,
                   const std::vector<std::string>& extra = {}) const;

    std::unique_ptr<KivChild> start_poll(const std::string& id) const;

private:
    std::string node_;
    std::string url_;
    EnvChanges env_;
    AgentHome home_;
    std::unique_ptr<KivChild> bridge_;
};

/// Waits until the node's copy of the roster knows the other node (its bridge is there).
bool wait_for_node(const FleetNode& node, const std::string& other, int timeout_ms);

/// Two nodes, n1 and n2, on one fresh server, each with its bridge running and knowing the other.
struct TwoNodes {
    NatsServer server;
    FleetNode n1{"n1", server};
    FleetNode n2{"n2", server};
    TwoNodes();
};

/// The server configuration the project ships (examples/fleet-server.conf): one user per node.
std::string shipped_server_config();

/// The shipped configuration with one more node, added as its comments say.
std::string shipped_server_config_with(const std::string& node);

/// nats://<node>:change-me-<node>@127.0.0.1:<port>: a node's credentials on a server that runs the
/// shipped configuration.
std::string node_url(const NatsServer& server, const std::string& node);

/// Two nodes, n1 and n2, each with its own credentials on a fresh server that runs the shipped
/// configuration (or the configuration text given, made from it), each with its bridge running.
struct ShippedFleet {
    NatsServer server{shipped_server_config()};
    FleetNode n1{"n1", node_url(server, "n1")};
    FleetNode n2{"n2", node_url(server, "n2")};
    ShippedFleet();
    explicit ShippedFleet(const std::string& config_text);
};

/// How many messages wait in the id's spool in the node's home.
std::size_t queued_messages_in(FleetNode& node, const std::string& id);

/// "<sender> message <n>": the body of a sender's n-th message in the traffic tests.
std::string numbered(const std::string& sender, int n);

/// Sends numbered messages from..to_n-1 from each sender in turn (`kiv send` in the node's home).
void send_numbered(const FleetNode& node, const std::string& to, const std::vector<std::string>& senders, int from,
                   int to_n, const std::vector<std::string>& extra = {});

/// Every numbered message of each sender exactly once (or, where a receiving bridge was killed, at
/// most `repeats` of them twice in all: those it had handed over and not yet recorded), each
/// sender's in the order sent. A failure is a test failure.
void expect_each_once_in_order(const std::string& out, const std::vector<std::string>& senders, int count,
                               const std::string& node, std::size_t repeats = 0);

/// Waits until `kiv agents --fleet --json` in the node lists the id on the named node (listening or
/// not, when asked).
bool wait_for_roster(const FleetNode& node, const std::string& id, const std::string& on_node, int timeout_ms,
                     std::optional<bool> listening = std::nullopt);

}  // namespace vyr::test
