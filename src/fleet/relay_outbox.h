#pragma once
// The bridge's relay: the outbox to the fleet's streams.
#include <cstddef>

#include "common/sqlite_db.h"
#include "fleet/broker.h"
#include "fleet/problem_log.h"

namespace vyr::fleet {

/// Publishes a read of the outbox, oldest first, wave by wave, and forgets the rows the stream
/// acknowledged in one transaction. A row whose publish failed stays, and so do the later rows of
/// its sender to its recipient, for the next turn. Returns how many rows were read (a full read
/// means more may wait).
std::size_t relay_outbox(Broker& broker, const common::SqliteDb& db, ProblemLog& log);

/// Rows one read of the outbox takes at most.
inline constexpr int kRelayRead = 1024;

}  // namespace vyr::fleet
