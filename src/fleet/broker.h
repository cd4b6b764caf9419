#pragma once
// The bridge's one door to the broker. Everything the fleet asks of NATS JetStream passes here,
// so another client library (a Windows build of one) replaces this file's implementation alone.
//
// Streams: VYR_MSG (subjects vyr.msg.<to node>.<from node>.<id token>, work-queue retention, file
// storage) holds each message until the node it is addressed to has acknowledged it; VYR_HELD
// (vyr.held.<from node>.<id token>, limits retention) holds a message for an id that no node holds
// yet, until the node that holds the id hands it over (and removes it) or it ages out. Each node
// reads VYR_MSG through its durable pull consumer vyr-node-<node> (filter vyr.msg.<node>.>) and
// VYR_HELD through vyr-held-<node>. The roster is the key-value bucket vyr-roster, one key
// <node>.<id token> per agent and <node>._home for the home that holds the node name. A server run with one user per node (see
// examples/fleet-server.conf) lets a node publish only subjects that carry its own name as the
// sender, create only its own consumers with their own filter, and write only its own keys.
//
// The node's consumer lets many messages out before their acknowledgements; a redelivery (after
// the bridge died, or the connection dropped with messages in flight) would then come after newer
// messages. So the consumer is rewound instead: made again from the oldest message the stream
// still holds for the node, which in a work-queue stream is the oldest unacknowledged one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet_store.h"

namespace vyr::fleet {

struct BrokerSettings {
    std::vector<std::string> urls;
    std::string creds_file;  // empty: none
    std::string node;
    std::chrono::seconds hold{7 * 24 * 3600};
    int replicas = 1;
};

/// A message read from a stream, as it came; its handle acknowledges it. check_inbound (in
/// inbound_check.h) fills the last three from what the broker proves, or refuses it.
struct InboundMessage {
    std::string msg_id;
    std::string subject;
    std::string from_header;       // Vyr-From: the sender's id token; empty for a message without one
    std::string from_node_header;  // Vyr-From-Node
    std::string held_before;       // Vyr-Held-Before: the sender's earlier message to the id, held for no node
    std::string body;
    bool held = false;             // read from VYR_HELD
    std::uint64_t stream_seq = 0;
    std::shared_ptr<void> handle;
    std::string to_id;
    std::string from_id;
    std::string from_node;
};

/// Connection state changes, reported from the client's own thread. `refused`: the broker answered
/// and refused this node's login.
enum class BrokerState { connected, lost, reconnected, closed, unreachable, refused };
using StateReport = std::function<void(BrokerState, const std::string& url)>;

struct BrokerConnection;
struct Broker {
    std::shared_ptr<BrokerConnection> connection;
};

/// Starts connecting; a broker that is away is retried in the background with back-off, and said
/// once (unreachable, with the URLs as given, without their passwords).
std::expected<Broker, std::string> open_broker(const BrokerSettings& settings, StateReport report);

/// True while connected.
bool broker_connected(const Broker& broker);

/// Creates or joins the streams, consumers and bucket; until it has succeeded nothing else works.
/// What is used though a bridge would not have made it so is told to `warn`, once per bridge.
std::expected<void, std::string> prepare_fleet(Broker& broker, const std::function<void(const std::string&)>& warn);

/// Publishes the outbox rows (each to VYR_MSG when it names a node, else VYR_HELD) under their
/// message ids all at once, without waiting between them, then waits for the stream's
/// acknowledgements. `acked[i]` is true once the stream holds rows[i]; `problem` names the first
/// failure.
/// `refused[i]` says why the broker will never take rows[i] (too large): no publish of it is tried
/// again.
struct PublishResults {
    std::vector<bool> acked;
    std::vector<std::string> refused;
    std::string problem;
};
PublishResults publish_outbound(Broker& broker, const std::vector<OutboundRow>& rows);

/// The largest message the server takes, in bytes, as it said when the connection was made; 0 while
/// not known.
std::int64_t broker_max_payload(const Broker& broker);

/// Makes the node's consumer again, so that its next message is the oldest one not acknowledged.
std::expected<void, std::string> rewind_inbound(Broker& broker);

/// How many times the connection came back after a loss.
std::uint64_t broker_reconnects(const Broker& broker);

/// How many of this node's messages the consumer lets out before their acknowledgements.
inline constexpr std::size_t kInboundWindow = 256;

/// Up to `batch` messages for this node, or for ids held (both consumers), waiting at most `wait`.
std::expected<std::vector<InboundMessage>, std::string> fetch_inbound(Broker& broker, int batch,
                                                                      std::chrono::milliseconds wait, bool held);

/// The message is done with: acknowledged.
void acknowledge(InboundMessage& message);
/// The message is to come again after the delay.
void defer(InboundMessage& message, std::chrono::milliseconds delay);

/// Removes a held message from VYR_HELD once this node has handed it over, so no other node does.
std::expected<void, std::string> remove_held(Broker& broker, const InboundMessage& message);

/// Whether VYR_HELD holds a message the node sent held for the id: none once the node that took
/// them removed them, or they aged out.
std::expected<bool, std::string> holds_held(Broker& broker, std::string_view from_node, std::string_view to_id);

/// Writes this node's roster entries (and removes its keys not among them).
std::expected<void, std::string> put_roster(Broker& broker, const std::vector<RosterEntry>& mine,
                                            const std::vector<std::string>& gone_ids);

/// Which bridge holds a node name: the roster key <node>._home, written again with the node's
/// entries. `instance` is drawn afresh by each run of a bridge.
struct NodeClaim {
    std::string instance;
    std::string home;
    std::string host;
    std::int64_t pid = 0;
};

/// Writes this bridge's claim on its node name, unless a claim that is not this bridge's nor
/// `predecessor`'s (this home's previous bridge, which may have died without a word) is still
/// there: the bucket forgets a claim not written again within the roster's time to live. Returns
/// that other claim, or none once this bridge's is written.
std::expected<std::optional<NodeClaim>, std::string> claim_node(Broker& broker, const NodeClaim& mine,
                                                                const std::string& predecessor);

/// Removes this bridge's claim (called only by a bridge that holds it): a bridge that stops frees the name.
void release_node(Broker& broker, const NodeClaim& mine);

/// Every node's roster entries, when they changed since the last call (none when not). The bucket
/// is watched, so a call costs nothing while nothing changes; an entry not written again within the
/// roster's time to live is gone (its node stopped, or lost the broker).
std::expected<std::optional<std::vector<RosterEntry>>, std::string> fleet_roster_changes(Broker& broker);

/// How long a roster entry lives unless written again: a node that stopped without a word leaves
/// the fleet's roster after this.
inline constexpr std::chrono::seconds kRosterTtl{60};

/// Closes the connection, so that a fetch waiting on another thread returns at once; the rest is
/// close_broker's.
void end_broker_waits(Broker& broker);

/// Stops the connection (the durable consumers stay on the server) and the client's threads;
/// called once, when the bridge ends.
void close_broker(Broker& broker);

}  // namespace vyr::fleet
