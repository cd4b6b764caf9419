#pragma once
// The attacks a node can make on another node's receiving bridge with its own credentials on the
// shipped server configuration, written once for every platform's bridge: the Linux suite runs
// them against the Linux bridge, the Wine suite against the Windows one.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fleet_node.h"
#include "support/kiv_child.h"
#include "support/nats_server.h"

namespace vyr::test {

/// A node under attack: its bridge, an agent listening there, and its home as this program sees it.
/// `path_there` writes a path of this machine as the node's kiv writes one (the Windows kiv under
/// Wine sees the Unix tree as drive Z:).
struct AttackedNode {
    std::string node;
    std::string agent;
    std::filesystem::path home;
    std::function<KivChild&()> bridge;
    KivChild& listening;
    std::function<std::string(const std::filesystem::path&)> path_there;
};

/// One raw publish by the attacker: a subject and headers of its choosing, and the paths that must
/// not exist after it.
struct InboundAttack {
    std::string name;
    std::string subject;
    std::map<std::string, std::string> headers;
    std::vector<std::filesystem::path> must_not_exist;
};

/// The recipient ids that reach for a file outside the agent's perch, senders that are no ids and
/// forged sender nodes, each published by node `from` to the attacked node.
std::vector<InboundAttack> inbound_attacks(const AttackedNode& target, const std::string& from);

/// Publishes every inbound attack with node `attacker`'s credentials (the attacker node of `fleet`
/// sends the ready-made events through its own `kiv send`), then checks that the bridge refused and
/// set aside each attack, touched no file it names, and that the agent saw only messages rendered
/// as messages from their real id@node.
void expect_inbound_attacks_refused(const AttackedNode& target, const NatsServer& server, const FleetNode& attacker,
                                    int timeout_ms);

/// A home that sends into the fleet: `kiv send` there, its fleet file, and its bridge's lines.
struct SendingNode {
    std::filesystem::path kivery;
    std::function<KivResult(const std::string& to, const std::string& body, const std::string& from)> send;
    std::function<KivChild&()> bridge;
};

/// Checks that a message over the broker's limit (16384 bytes, the server's max_payload) is
/// refused by `kiv send` at once, and that one already in the outbox is set aside, said once, and
/// holds up no message behind it. `agent` listens as `to` (id@node) and hears from `from_shown`.
void expect_oversize_set_aside(const SendingNode& sender, const std::string& to, KivChild& agent,
                               const std::string& from_shown, int timeout_ms);

/// The server configuration the project ships with a payload limit of 16 KiB.
std::string shipped_config_with_small_payloads();

}  // namespace vyr::test
