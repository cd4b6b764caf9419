#pragma once
// An exclusive advisory lock on a lock file, taken by the writers of one shared file in turn.
// The operating system drops it when its holder's process ends, however it ends, so a writer
// that dies while holding it never blocks the others for longer than that.
#include <chrono>
#include <cstdint>
#include <expected>

#include "platform/error.h"
#include "platform/files.h"

namespace vyr::platform {

/// A held lock; released when this value goes out of scope (or its process ends).
class FileLock {
public:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    static constexpr std::intptr_t kNoHandle = -1;

private:
    std::intptr_t handle_;
};

/// The error code of a lock that another holder kept for the whole wait.
inline constexpr int kLockWaitExpired = -2;

/// Takes the lock on the file at path (created when missing, never removed). Only a lock held by
/// another is waited on, for at most `limit`; any other failure is reported at once.
std::expected<FileLock, Error> lock_file(const Path& path, std::chrono::milliseconds limit);

// --- the platform's part ----------------------------------------------------------------------

/// What one attempt to take the lock met.
enum class LockAttempt { taken, held_by_another };

/// Opens (creating) the lock file; the handle is closed by close_lock_handle.
std::expected<std::intptr_t, Error> open_lock_handle(const Path& path);

/// Tries once, without waiting, to take the lock on an open handle.
std::expected<LockAttempt, Error> try_lock_handle(std::intptr_t handle, const Path& path);

/// Releases the lock (if held) and closes the handle.
void close_lock_handle(std::intptr_t handle);

}  // namespace vyr::platform
