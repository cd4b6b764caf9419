#pragma once
// The bridge's relay: the outbox to the fleet's streams.
#include <cstddef>
#include <cstdint>

#include "common/sqlite_db.h"
#include "fleet/broker.h"
#include "fleet/problem_log.h"

namespace vyr::fleet {

/// What one turn of the relay did: how many rows it read (a full read means more may wait), the
/// last of them, and whether a publish failed (the stream may be between leaders: try again soon).
struct RelayTurn {
    std::size_t read = 0;
    std::int64_t last_seq = 0;
    bool paused = false;
};

/// Publishes a read of the outbox, oldest first, wave by wave, and forgets the rows the stream
/// acknowledged in one transaction. A row whose publish failed stays, and so do the later rows of
/// its sender to its recipient, for the next turn.
RelayTurn relay_outbox(Broker& broker, const common::SqliteDb& db, ProblemLog& log);

/// Rows one read of the outbox takes at most.
inline constexpr int kRelayRead = 1024;

}  // namespace vyr::fleet
