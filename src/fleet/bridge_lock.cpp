/*
 * Uses a lock file in the kivery folder to let a bridge claim it and others ask whether one is
 * running, without waiting in either case.
 */
#include "fleet/bridge_lock.h"

#include <chrono>

namespace vyr::fleet {

common::Path bridge_lock_file(const common::Path& kivery) { return kivery / ".bridge.lock"; }

std::optional<platform::FileLock> take_bridge_lock(const common::Path& kivery) {
    auto lock = platform::lock_file(bridge_lock_file(kivery), std::chrono::milliseconds{0});
    if (!lock) return std::nullopt;
    return std::optional<platform::FileLock>(std::move(*lock));
}

bool bridge_running(const common::Path& kivery) {
    if (!common::entry_exists(bridge_lock_file(kivery))) return false;
    auto lock = platform::lock_file(bridge_lock_file(kivery), std::chrono::milliseconds{0});
    // Only an expired wait means another holder; getting the lock or failing otherwise answers
    // false.
    return !lock && lock.error().code == platform::kLockWaitExpired;
}

}  // namespace vyr::fleet
