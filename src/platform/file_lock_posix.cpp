#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"

namespace vyr::platform {
namespace {

Error lock_error(int code, const Path& path) {
    return Error{code, path_to_utf8(path) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace

std::expected<std::intptr_t, Error> open_lock_handle(const Path& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EINTR) return std::unexpected(lock_error(errno, path));
    }
}

std::expected<LockAttempt, Error> try_lock_handle(std::intptr_t handle, const Path& path) {
    const int fd = static_cast<int>(handle);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return LockAttempt::held_by_another;
        if (errno != EINTR) return std::unexpected(lock_error(errno, path));
    }
    // A lock file removed or replaced meanwhile (a clean-up of the folder) would let a second writer
    // lock another file of the same name: the lock counts only while it is the one at the path.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return std::unexpected(lock_error(errno, path));
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return LockAttempt::held_by_another;
        return std::unexpected(lock_error(errno, path));
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return LockAttempt::held_by_another;
    return LockAttempt::taken;
}

void close_lock_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace vyr::platform
