#pragma once
// `kiv send`'s road for an address that is not local: commit to the outbox and answer at once.
#include <optional>
#include <string>

#include "common/kivery.h"
#include "common/sqlite_db.h"
#include "platform/file_identity.h"

namespace vyr::fleet {

/// `kiv send` to addresses that may be on other nodes. It keeps the outbox open from one message
/// to the next: a command that sends to several ids, or a program that sends many messages, opens
/// it, reads its schema and sets it up once. Before each message the outbox's name is looked at
/// again, and a file that is not the one held (re-created, or another home's) is opened afresh.
class FleetSender {
public:
    /// Sends through the fleet when the address is not local, saying what became of the message
    /// on standard error, and returns the exit status; none when the address is local, for the
    /// caller's own road, with the address cut to the local id when it was written `id@<this node>`.
    /// A message for another node always waits in the outbox first, so `may_queue` false refuses
    /// it (status kRefusedStatus) before anything is written, and so does a message larger than the
    /// broker takes (status 1). A queued message's fleet id goes to `msg_id` when given; the
    /// sender's log gets its `sent` line. A node the roster does not know is refused (status 1)
    /// unless `hold_unknown_node`.
    std::optional<int> send(std::string& address, const std::string& from, const std::string& body, bool quiet,
                            bool may_queue = true, std::string* msg_id = nullptr, bool hold_unknown_node = false);

private:
    // The outbox of the home, the held one while it is still the file its name leads to.
    std::expected<const common::SqliteDb*, Error> outbox(const common::Path& kivery);

    std::optional<common::SqliteDb> fleet_;
    common::Path held_file_;
    std::optional<platform::FileId> held_id_;
};

/// The exit status of a message refused because it would have been queued.
inline constexpr int kRefusedStatus = 3;

}  // namespace vyr::fleet
