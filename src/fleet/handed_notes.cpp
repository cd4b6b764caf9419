#include "fleet/handed_notes.h"

#include "common/clock.h"
#include "fleet/fleet_store.h"

namespace vyr::fleet {
namespace {

constexpr std::size_t kFailuresKept = 1024;

}  // namespace

bool HandedNotes::note(const common::SqliteDb& db, std::mutex& db_mutex, const std::string& msg_id) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(msg_id);
    const std::uint64_t mine = gathering_;
    // Batches are written one at a time, in order: the lane that finds no commit under way writes
    // what has gathered, its own id among it or not; the others wait for the batch that holds theirs.
    while (done_ < mine) {
        if (writing_) {
            written_.wait(lock);
            continue;
        }
        writing_ = true;
        const std::vector<std::string> batch = std::move(waiting_);
        waiting_.clear();
        const std::uint64_t number = gathering_++;
        lock.unlock();
        bool ok = false;
        {
            std::lock_guard db_lock(db_mutex);
            ok = note_handed(db, batch, common::unix_seconds_now()).has_value();
        }
        lock.lock();
        if (!ok) {
            // Waiters of a batch read its outcome as soon as it is written; the oldest are long done.
            if (failed_.size() >= kFailuresKept) failed_.erase(failed_.begin());
            failed_.insert(number);
        }
        done_ = number;
        writing_ = false;
        written_.notify_all();
    }
    return !failed_.contains(mine);
}

}  // namespace vyr::fleet
