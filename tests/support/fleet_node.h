#pragma once
// One node of a test fleet: a private home with its own bridge (`kiv bridge` as a child) joined
// to a real nats-server, and the agents the test starts in it.
#include <memory>
#include <optional>
#include <string>

#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/nats_server.h"

namespace vyr::test {

class FleetNode {
public:
    FleetNode(std::string node, const NatsServer& server);

    const std::string& name() const { return node_; }
    AgentHome& home() { return home_; }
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
    KivResult send(const std::string& to, const std::string& body, const std::string& from) const;

    std::unique_ptr<KivChild> start_poll(const std::string& id) const;

private:
    std::string node_;
    std::string url_;
    AgentHome home_;
    std::unique_ptr<KivChild> bridge_;
};

/// Waits until `kiv agents --fleet --json` in the node lists the id on the named node (and listening, when asked).
bool wait_for_roster(const FleetNode& node, const std::string& id, const std::string& on_node, int timeout_ms,
                     bool listening = false);

}  // namespace vyr::test
