#pragma once
// The bridge's receiver: the node's consumer to the local agents.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "common/sqlite_db.h"
#include "fleet/broker.h"
#include "fleet/handed_notes.h"
#include "fleet/problem_log.h"

namespace vyr::fleet {

struct Receiver {
    Broker& broker;
    common::SqliteDb db;
    ProblemLog log;
    std::uint64_t reconnects_seen = 0;
    bool rewind = false;  // the consumer must start again from its oldest unacknowledged message
    std::string node;     // this node's name
    std::mutex db_mutex;   // the hand-over list is read and written by one recipient's hand-over at a time
    HandedNotes handed;    // the lanes' notes of what they handed over, committed together
    std::set<std::string> held_not_found;  // hand-over keys of held messages named by later ones and looked for in vain
};

/// Hands over the held messages (VYR_HELD) whose recipient is an agent of this home, as messages
/// for this node, and removes each from the stream once handed; waits at most `wait` for the first.
/// The receiver's thread alone reads VYR_HELD, so a held message is never handed over beside a
/// later message of its sender. Returns how many were fetched.
std::size_t take_held(Receiver& receiver, std::chrono::milliseconds wait);

/// Fetches the messages for this node, waiting at most `wait` for the first, checks each
/// (check_inbound: a refused one is set aside in the fleet file, said in one line, acknowledged and
/// never handed over) and hands each to its local recipient exactly as a local sender does, records its id, then acknowledges it. Each
/// recipient's messages are handed over in order, different recipients' side by side (an agent
/// takes one message per connection, and the wait for it is most of a hand-over), and more are
/// fetched while they are handed over, for about a second at most. A message that can be neither
/// delivered nor queued stops its recipient's messages; the consumer is rewound, so they come
/// again in order. Returns the messages fetched.
std::size_t receive_inbound(Receiver& receiver, std::chrono::milliseconds wait);

}  // namespace vyr::fleet
