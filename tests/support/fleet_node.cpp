#include "support/fleet_node.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vyr::test {

FleetNode::FleetNode(std::string node, const NatsServer& server) : node_(std::move(node)), url_(server.url()) {}

KivOptions FleetNode::options(EnvChanges extra) const {
    extra.insert(extra.begin(), {{"VYR_NODE", node_}, {"VYR_FLEET", url_}, {"VYR_FLEET_CREDS", std::nullopt}});
    return home_.options(std::move(extra));
}

KivChild& FleetNode::start_bridge(std::optional<std::string> kill_at) {
    KivOptions o = options(kill_at ? EnvChanges{{"KIV_TEST_KILL_AT", *kill_at}} : EnvChanges{});
    if (kill_at) o.program = program_beside_tests("kiv_test_points");
    bridge_ = std::make_unique<KivChild>(std::vector<std::string>{"bridge"}, o);
    if (!bridge_->wait_for_err("kiv bridge: connected to", 20000)) {
        throw std::runtime_error("the bridge of " + node_ + " did not connect:\n" + bridge_->err());
    }
    return *bridge_;
}

std::optional<int> FleetNode::wait_bridge_exit(int timeout_ms) {
    if (!bridge_) return std::nullopt;
    auto status = bridge_->wait_exit(timeout_ms);
    if (status) bridge_.reset();
    return status;
}

void FleetNode::kill_bridge() {
    if (!bridge_) return;
    bridge_->kill();
    bridge_->wait_exit(10000);
    bridge_.reset();
}

KivResult FleetNode::send(const std::string& to, const std::string& body, const std::string& from) const {
    return run_kiv({"send", to, body, "--from", from}, options());
}

std::unique_ptr<KivChild> FleetNode::start_poll(const std::string& id) const {
    auto agent = std::make_unique<KivChild>(poll_args(id), options());
    return agent;
}

bool wait_for_roster(const FleetNode& node, const std::string& id, const std::string& on_node, int timeout_ms,
                     bool listening) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string wanted = "\"id\": \"" + id + "\",\n    \"node\": \"" + on_node + "\"";
    if (listening) wanted += ",\n    \"listening\": true";
    while (std::chrono::steady_clock::now() < deadline) {
        const KivResult listed = run_kiv({"agents", "--fleet", "--json"}, node.options());
        if (listed.status == 0 && listed.out.find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace vyr::test
