#pragma once

// Reading a /proc file whole, for the POSIX process and port-owner lookups. Private to those
// implementations.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace vyr::platform::native {

/// The file's bytes; none when it cannot be opened or read. /proc files report a size of 0, so
/// they are read until the end rather than by their size.
inline std::optional<std::string> read_proc_text(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ::close(fd);
        if (n < 0) return std::nullopt;
        return data;
    }
}

}  // namespace vyr::platform::native
