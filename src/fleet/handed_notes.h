#pragma once
// The receiving bridge's record of the messages it handed over, written by several lanes at once:
// each lane waits for its id to be committed before it acknowledges the message, and the ids that
// came while one commit was under way go into the next one together.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite_db.h"

namespace vyr::fleet {

class HandedNotes {
public:
    /// Notes the id in the hand-over list of the connection (used under `db_mutex` only) and
    /// returns once the commit that holds it is done: true when it succeeded.
    bool note(const common::SqliteDb& db, std::mutex& db_mutex, const std::string& msg_id);

private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::vector<std::string> waiting_;    // ids of the batch being gathered
    std::uint64_t gathering_ = 1;         // that batch's number
    std::uint64_t done_ = 0;              // the last batch whose commit ended
    bool writing_ = false;                // a lane is committing a batch
    std::set<std::uint64_t> failed_;      // batches whose commit failed
};

}  // namespace vyr::fleet
