#pragma once
// kivery/.fleet: what a home that has joined a fleet keeps on its own disk. The outbox holds each
// message for another node until the broker has acknowledged it; the hand-over list keeps the ids
// of messages already given to a local agent, so a redelivery is not shown twice; the roster copy
// lets `kiv send` place an id without asking the network. The file exists once a bridge has run.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/sqlite_db.h"

namespace vyr::fleet {

using vyr::Error;
using common::Path;

Path fleet_file(const Path& kivery);

/// True once a bridge has run in this home (the fleet file exists).
bool fleet_joined(const Path& kivery);

/// Opens (creating when missing) the fleet file with its tables.
std::expected<common::SqliteDb, Error> open_fleet_store(const Path& kivery);

/// The bridge's own connection to the fleet file. Everything the bridge writes there is
/// bookkeeping whose loss costs at most a repeat (a publish the stream's duplicate window absorbs,
/// a hand-over shown again), never a message, so its commits do not wait for the disk: a killed
/// bridge loses none of them, a lost power supply the last few. Kept open, it keeps its statements.
std::expected<common::SqliteDb, Error> open_bridge_store(const Path& kivery);

/// A value the bridge keeps in the fleet file (the node name, the broker's largest message, ...).
std::optional<std::string> meta_value(const common::SqliteDb& db, std::string_view key);
/// The same, telling a value that is not there (none) from one that could not be read (an error).
std::expected<std::optional<std::string>, Error> read_meta(const common::SqliteDb& db, std::string_view key);
std::expected<void, Error> set_meta(const common::SqliteDb& db, std::string_view key, std::string_view value);

/// 16 random hex digits.
std::string new_token();

/// The home's own token, drawn once when its fleet file is made (creating the file when missing):
/// it tells this home from any other, message ids included.
std::expected<std::string, Error> home_token(const Path& kivery);

/// The node name the home's bridge last ran under; none before any bridge ran.
std::optional<std::string> stored_node(const Path& kivery);
std::expected<void, Error> store_node(const Path& kivery, std::string_view node);

/// A message waiting in the outbox; to_node is empty for an id that no node holds yet, from_node
/// for a sender of this node (else the message came from that node and is passed on).
struct OutboundRow {
    std::int64_t seq = 0;
    std::string msg_id;
    std::string to_id;
    std::string to_node;
    std::string from_id;
    std::string body;
    std::string from_node;
    std::string held_before;  // the sender's last message to the id held for no node (last_held_message)
};

/// Commits the message to the outbox and returns its row (with the message id it travels under).
std::expected<OutboundRow, Error> queue_outbound(const Path& kivery, std::string_view to_id, std::string_view to_node,
                                                 std::string_view from_id, std::string_view body);
/// The same on an open fleet store, with the sender's node when it is another one.
std::expected<OutboundRow, Error> queue_outbound(const common::SqliteDb& db, std::string_view to_id,
                                                 std::string_view to_node, std::string_view from_id,
                                                 std::string_view from_node, std::string_view body);

/// Brings every commit made to the fleet file so far, by any connection, to the disk. Senders
/// commit without waiting for the disk, so a power cut can take the last rows and let their
/// sequence numbers, and with them their message ids, be drawn again; an id that already went out
/// would then make the stream's duplicate window, or the receiving node's hand-over list, drop the
/// new message. The relay calls this before it publishes rows.
std::expected<void, Error> sync_outbox(const common::SqliteDb& db);

/// The oldest unsent rows, in the order they were queued.
std::expected<std::vector<OutboundRow>, Error> unsent_outbound(const common::SqliteDb& db, int limit);

/// Whether an unsent row was queued after the row `seq` (row numbers only grow).
std::expected<bool, Error> unsent_after(const common::SqliteDb& db, std::int64_t seq);

/// The id of the last message this home's sender `from` sent to the id `to` held for no node, once
/// the broker holds it: a later message of that sender to that id names it, and the receiving node
/// hands it over first.
std::optional<std::string> last_held_message(const common::SqliteDb& db, std::string_view from, std::string_view to);
std::expected<void, Error> note_held_message(const common::SqliteDb& db, std::string_view from, std::string_view to,
                                             std::string_view msg_id);

/// Marks the rows sent, in one transaction; called only after the broker acknowledged each.
std::expected<void, Error> mark_sent(const common::SqliteDb& db, const std::vector<std::int64_t>& seqs);

/// A message the bridge will never pass on, kept for the operator: one another node sent that
/// this node refuses ("in": its subject, recipient or sender failed a check; `address` is the
/// subject), or one of this home's the broker refuses ("out": too large; `address` is id@node).
struct SetAside {
    std::string direction;
    std::string msg_id;
    std::string address;
    std::string from;
    std::string body;
    std::string reason;
};
std::expected<void, Error> set_aside(const common::SqliteDb& db, const SetAside& what);

/// Moves an outbox row aside in one transaction: it leaves the outbox, so the rows behind it go on.
std::expected<void, Error> set_aside_outbound(const common::SqliteDb& db, const OutboundRow& row, std::string_view reason);

/// Every message set aside, oldest first.
std::expected<std::vector<SetAside>, Error> read_set_aside(const common::SqliteDb& db);

/// What the hand-over list knows a message by: the node that sent it and its id. The sender chose
/// the id, so another node's message under the same id is another message.
std::string handed_key(std::string_view from_node, std::string_view msg_id);

/// Whether the message (its handed_key) was already handed to a local agent, and noting that it was.
std::expected<bool, Error> was_handed(const common::SqliteDb& db, std::string_view key);
std::expected<void, Error> note_handed(const common::SqliteDb& db, std::string_view msg_id, std::int64_t now);
/// Notes several ids in one commit: all or none.
std::expected<void, Error> note_handed(const common::SqliteDb& db, const std::vector<std::string>& msg_ids,
                                       std::int64_t now);

/// Forgets hand-overs older than the cut-off (the stream no longer holds such messages).
std::expected<void, Error> forget_handed_before(const common::SqliteDb& db, std::int64_t cutoff);

/// One agent as the fleet roster lists it; an entry without an id says only that its node is there.
struct RosterEntry {
    std::string node;
    std::string id;
    bool listening = false;
    std::int64_t pid = 0;
    std::string started;
    std::int64_t last_seen = 0;   // seconds since the epoch
    std::int64_t started_at = 0;  // the same start as seconds since the epoch; 0 when not known
};

/// Replaces the local copy of the fleet roster with a new reading: each node in it by its entries
/// there; a node missing from it is away, and its agents are kept, not listening, until they were
/// last seen before `forget_before` (seconds since the epoch).
std::expected<void, Error> replace_roster(const common::SqliteDb& db, const std::vector<RosterEntry>& entries,
                                          std::int64_t forget_before);

/// The local copy of the roster's agents, ordered by node then id.
std::expected<std::vector<RosterEntry>, Error> read_roster(const Path& kivery);

/// The local roster copy's entries for the id, its letter case aside.
std::vector<RosterEntry> roster_entries_for(const Path& kivery, std::string_view id);
std::expected<std::vector<RosterEntry>, Error> roster_entries_for(const common::SqliteDb& db, std::string_view id);

/// Every node the local roster copy knows.
std::set<std::string> roster_nodes(const Path& kivery);
std::expected<std::set<std::string>, Error> roster_nodes(const common::SqliteDb& db);

}  // namespace vyr::fleet
