#include <random>
#include <thread>

#include "platform/file_lock.h"

namespace vyr::platform {

FileLock::~FileLock() {
    if (handle_ != kNoHandle) close_lock_handle(handle_);
}

std::expected<FileLock, Error> lock_file(const Path& path, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Waiters poll: a bounded wait is not portable otherwise. The pause grows so that two hundred
    // waiters do not take the processor from the holder, and is jittered so that they do not all
    // retry in step.
    std::minstd_rand jitter(std::random_device{}());
    auto pause = 1ms;
    for (;;) {
        auto handle = open_lock_handle(path);
        if (!handle) return std::unexpected(handle.error());
        auto attempt = try_lock_handle(*handle, path);
        if (attempt && *attempt == LockAttempt::taken) return FileLock(*handle);
        close_lock_handle(*handle);
        if (!attempt) return std::unexpected(attempt.error());
        const auto now = std::chrono::steady_clock::now();
        if (now >= give_up) {
            return std::unexpected(Error{kLockWaitExpired, "another writer held " + path_to_utf8(path) + " for " +
                                                               std::to_string(limit.count()) + " ms"});
        }
        const auto sleep = std::chrono::milliseconds(1 + jitter() % pause.count());
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(sleep, give_up - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace vyr::platform
