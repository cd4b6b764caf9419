/*
 * Runs the nodes of a test fleet as child processes and gives the traffic tests their senders,
 * waits and checks. A FleetNode builds the environment for its children in one place, options, so
 * its bridge, its agents and its sends share a home and a node name. The two-node fixtures start
 * both bridges and return once each roster knows the other node. The waits poll until a deadline
 * and return false when it passes, whereas set-up that fails throws with the bridges' error
 * output.
 */
#include "support/fleet_node.h"

#include <gtest/gtest.h>

#include "common/spool.h"
#include "fleet/fleet_store.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vyr::test {

// The server's URL is read here, once, so the server must exist before the node. The fixtures
// declare it first for that reason.
FleetNode::FleetNode(std::string node, const NatsServer& server) : node_(std::move(node)), url_(server.url()) {}

FleetNode::FleetNode(std::string node, std::string urls, EnvChanges env)
    : node_(std::move(node)), url_(std::move(urls)), env_(std::move(env)) {}

// Both inserts go to the front, the fixed settings last, so the list reads: node settings, the
// node's own environment, then the caller's changes.
KivOptions FleetNode::options(EnvChanges extra) const {
    extra.insert(extra.begin(), env_.begin(), env_.end());
    extra.insert(extra.begin(), {{"VYR_NODE", node_}, {"VYR_FLEET", url_}, {"VYR_FLEET_CREDS", std::nullopt}});
    return home_.options(std::move(extra));
}

// With kill_at the child is the kiv_test_points program, told through its environment where to
// stop. The new child replaces the one held in bridge_, and bridge() may be called only while one
// is held.
KivChild& FleetNode::start_bridge(std::optional<std::string> kill_at) {
    KivOptions o = options(kill_at ? EnvChanges{{"KIV_TEST_KILL_AT", *kill_at}} : EnvChanges{});
    if (kill_at) o.program = program_beside_tests("kiv_test_points");
    bridge_ = std::make_unique<KivChild>(std::vector<std::string>{"bridge"}, o);
    if (!bridge_->wait_for_err("kiv bridge: connected to", 20000)) {
        throw std::runtime_error("the bridge of " + node_ + " did not connect:\n" + bridge_->err());
    }
    return *bridge_;
}

// No value means either that there was no bridge or that it is still running at the time-out. In
// the second case it stays held and can be waited for again.
std::optional<int> FleetNode::wait_bridge_exit(int timeout_ms) {
    if (!bridge_) return std::nullopt;
    auto status = bridge_->wait_exit(timeout_ms);
    if (status) bridge_.reset();
    return status;
}

void FleetNode::kill_bridge() {
    if (!bridge_) return;
    bridge_->kill();
    // Waits for the process to end before letting go of it, so a bridge started next in this home
    // does not overlap with it.
    bridge_->wait_exit(10000);
    bridge_.reset();
}

KivResult FleetNode::send(const std::string& to, const std::string& body, const std::string& from,
                          const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"send", to, body, "--from", from};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kiv(args, options());
}

// Returns as soon as the child is started; a test that needs the agent to be listening has to wait
// for that itself.
std::unique_ptr<KivChild> FleetNode::start_poll(const std::string& id) const {
    auto agent = std::make_unique<KivChild>(poll_args(id), options());
    return agent;
}

// Each try runs a whole kiv process, and the deadline is looked at only between tries, so the call
// can last longer than timeout_ms.
bool wait_for_roster(const FleetNode& node, const std::string& id, const std::string& on_node, int timeout_ms,
                     std::optional<bool> listening) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Matched as text, so the order of the keys and the four-space indent of the JSON output
    // matter. Without the state part, a listed agent counts whether it is listening or gone.
    std::string wanted = "\"agent\": \"" + id + "\",\n    \"node\": \"" + on_node + "\"";
    if (listening) wanted += std::string(",\n    \"state\": ") + (*listening ? "\"listening\"" : "\"gone\"");
    while (std::chrono::steady_clock::now() < deadline) {
        const KivResult listed = run_kiv({"agents", "--fleet", "--json"}, node.options());
        if (listed.status == 0 && listed.out.find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool wait_for_node(const FleetNode& node, const std::string& other, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fleet::roster_nodes(node.kivery()).contains(other)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Each bridge's first roster copy comes within a heartbeat of the other's claim on its name.
static void start_and_meet(FleetNode& n1, FleetNode& n2) {
    // Both bridges are started before either wait, because each wait needs the other node's bridge
    // to be up.
    n1.start_bridge();
    n2.start_bridge();
    if (!wait_for_node(n1, "n2", 30000) || !wait_for_node(n2, "n1", 30000)) {
        throw std::runtime_error("the bridges of n1 and n2 did not see each other:\n" + n1.bridge().err() + n2.bridge().err());
    }
}

TwoNodes::TwoNodes() { start_and_meet(n1, n2); }

// A file that can't be opened gives an empty string, not an error.
std::string shipped_server_config() {
    std::ifstream in(std::string(VYR_EXAMPLES_DIR) + "/fleet-server.conf");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shipped_server_config_with(const std::string& node) {
    // As the file says to add a node: n2's permissions block and user line, copied with the name
    // replaced everywhere in them.
    const auto renamed = [&](std::string text) {
        std::string upper = node;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"n2", node}, {"N2", upper}}) {
            // The search goes on behind the inserted name. For a node called "n21" it would
            // otherwise find "n2" in its own replacement and never end.
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    };
    std::string config = shipped_server_config();
    const auto block = config.find("NODE_N2 = {");
    // The block ends at the first line after it that is a lone closing brace; nested braces have
    // to be indented for this to hold.
    const auto block_end = config.find("\n}\n", block);
    const auto user = config.find("{ user: n2,");
    const auto user_end = config.find('\n', user);
    if (block == std::string::npos || block_end == std::string::npos || user == std::string::npos) {
        throw std::runtime_error("the shipped server configuration has no block for n2 to copy");
    }
    const std::string user_line = renamed(config.substr(user, user_end - user + 1));
    // The user line goes in before the block. With the users below the block in the file, this
    // leaves block and block_end valid for the next insert.
    config.insert(user_end + 1, "    " + user_line);
    // The 3 is the length of "\n}\n", so the copy starts right behind n2's block, after a blank
    // line.
    config.insert(block_end + 3, "\n" + renamed(config.substr(block, block_end + 3 - block)));
    return config;
}

std::string node_url(const NatsServer& server, const std::string& node) {
    return "nats://" + node + ":change-me-" + node + "@127.0.0.1:" + std::to_string(server.port());
}

ShippedFleet::ShippedFleet() { start_and_meet(n1, n2); }

// The text must still hold the users n1 and n2 with their shipped passwords, since the node URLs
// are built from those.
ShippedFleet::ShippedFleet(const std::string& config_text) : server(config_text) { start_and_meet(n1, n2); }

std::size_t queued_messages_in(FleetNode& node, const std::string& id) {
    const auto rows = common::peek_messages(id, node.home().home() / "kivery");
    // Throws so that a spool that can't be read is not taken for an empty one.
    if (!rows) throw std::runtime_error("cannot read the spool of " + id + ": " + rows.error().message);
    return rows->size();
}

std::string numbered(const std::string& sender, int n) { return sender + " message " + std::to_string(n); }

// Senders take turns: from 0 to 2 with A and B sends A 0, B 0, A 1, B 1. Each send ends before the
// next begins, which fixes the order that the receiving side is checked for.
void send_numbered(const FleetNode& node, const std::string& to, const std::vector<std::string>& senders, int from,
                   int to_n, const std::vector<std::string>& extra) {
    for (int n = from; n < to_n; ++n) {
        for (const auto& sender : senders) ASSERT_EQ(node.send(to, numbered(sender, n), sender, extra).status, 0);
    }
}

void expect_each_once_in_order(const std::string& out, const std::vector<std::string>& senders, int count,
                               const std::string& node, std::size_t repeats) {
    // Counted over all senders together: with repeats at 1, one doubled message passes and a
    // second one fails, whoever sent it.
    std::size_t seen_twice = 0;
    for (const auto& sender : senders) {
        std::size_t last = 0;
        for (int n = 0; n < count; ++n) {
            // Looks for the whole event, as the body "A message 1" is also the start of "A message
            // 10".
            const std::string event = msg_event(sender + "@" + node, numbered(sender, n));
            const std::size_t shown = count_of(out, event);
            ASSERT_GE(shown, 1u) << "lost: " << event;
            ASSERT_LE(shown, repeats > 0 ? 2u : 1u) << event;
            if (shown == 2) ++seen_twice;
            ASSERT_LE(seen_twice, repeats) << event;
            // The first appearance decides the order, so a message that is repeated later does not
            // count as out of order.
            const std::size_t at = out.find(event);
            ASSERT_GE(at, last) << "out of order: " << event;
            last = at;
        }
    }
}

}  // namespace vyr::test
