#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

Error lock_error(DWORD code, const Path& path) {
    return Error{static_cast<int>(code), path_to_utf8(path) + ": " + error_text(code)};
}

}  // namespace

std::expected<std::intptr_t, Error> open_lock_handle(const Path& path) {
    // No FILE_SHARE_DELETE: the lock file cannot be removed from under its holder.
    for (int tries = 0;; ++tries) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(h);
        const DWORD error = GetLastError();
        // A file being deleted refuses opens until its last handle closes; that passes at once.
        if (error != ERROR_ACCESS_DENIED || tries >= 50) return std::unexpected(lock_error(error, path));
        Sleep(2);
    }
}

std::expected<LockAttempt, Error> try_lock_handle(std::intptr_t handle, const Path& path) {
    OVERLAPPED whole{};
    if (LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
        return LockAttempt::taken;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockAttempt::held_by_another;
    return std::unexpected(lock_error(error, path));
}

void close_lock_handle(std::intptr_t handle) {
    // Closing the handle releases its locks; Windows does the same when the process ends.
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vyr::platform
