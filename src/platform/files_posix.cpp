/*
 * Carries out the file operations on POSIX descriptors and turns failed system calls into error
 * values or empty optionals. Reads end in one pread loop, reached either with a plain offset or
 * after a check of the file's identity. Writes differ mainly in their open flags, which decide
 * whether an existing file is truncated, appended to or refused, and whether a link is followed.
 * No descriptor outlives the call that opened it, so the functions share no state, and two calls
 * on one path may meet different files.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/unicode.h"

namespace vyr::platform {
namespace {

Error os_error(int code) { return Error{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"}; }

// Closes a descriptor when the scope ends.
struct FdGuard {
    // A negative value means nothing to close, so the result of a failed open can be stored here
    // before it is tested.
    int fd;
    ~FdGuard() { if (fd >= 0) ::close(fd); }
};

std::expected<void, Error> write_all(int fd, std::string_view bytes) {
    // write may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
    // remaining 6. Empty input makes no system call and succeeds.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// O_NOFOLLOW makes the open of a link fail with ELOOP instead of reaching its target.
Error open_error(const Path& path, int code) {
    // ELOOP also comes from a chain of links among the parent folders, so the entry itself is
    // checked before kIsLink is reported. The code arrives by value because lstat may overwrite
    // errno.
    if (code == ELOOP && is_link(path)) return Error{kIsLink, platform::path_to_utf8(path) + " is a symbolic link"};
    return os_error(code);
}

std::expected<void, Error> write_opened(int flags, const Path& path, std::string_view bytes) {
    // Truncation happens at the open, so a write that fails later leaves the file empty or partly
    // written, with the old contents gone.
    FdGuard file{::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return std::unexpected(open_error(path, errno));
    if (auto written = write_all(file.fd, bytes); !written) return written;
    return {};
}

}  // namespace

bool is_link(const Path& path) {
    struct stat info {};
    // lstat examines the entry rather than its target, so a dangling link counts too. A missing or
    // unreadable entry gives false.
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Path path_from_utf8(std::string_view text) { return Path(std::string(text)); }

// The replacement of invalid bytes is one-way: for such a name the text need not lead back to the
// same file.
std::string path_to_utf8(const Path& path) { return lossy_utf8(path.native()); }

std::expected<std::string, Error> read_file(const Path& path) { return read_file_from(path, 0); }

std::expected<void, Error> write_file(const Path& path, std::string_view bytes) {
    return write_opened(O_NOFOLLOW, path, bytes);
}

std::expected<void, Error> write_file_through_links(const Path& path, std::string_view bytes) {
    return write_opened(0, path, bytes);
}

std::expected<std::uint64_t, Error> append_to_file(const Path& path, std::string_view bytes) {
    FdGuard file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) return std::unexpected(open_error(path, errno));
    // One write: O_APPEND places it whole at the end, whoever else appends meanwhile. A short
    // write (a full disk) is not continued, as the rest could land after another writer's line.
    ssize_t n;
    do {
        n = ::write(file.fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error(errno));
    // A short write sets no errno, so ENOSPC is supplied as its cause.
    if (static_cast<std::size_t>(n) != bytes.size()) return std::unexpected(os_error(ENOSPC));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error(errno));
    // The size is queried after the write, so it may already include records that other processes
    // appended in between.
    return static_cast<std::uint64_t>(info.st_size);
}

namespace {

std::expected<std::string, Error> read_from(int fd, std::uint64_t offset) {
    std::string data;
    char buffer[65536];
    auto at = static_cast<off_t>(offset);
    for (;;) {
        // pread takes its position from `at` and leaves the descriptor's own offset alone.
        // Starting at or past the end returns 0 at once, giving empty data; a file that grows
        // during the loop is read up to its new end.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return data;
}

}  // namespace

std::expected<std::string, Error> read_file_from(const Path& path, std::uint64_t offset) {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(os_error(errno));
    return read_from(file.fd, offset);
}

std::expected<FileTail, Error> read_tail(const Path& path, std::optional<FileId> known, std::uint64_t offset) {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(os_error(errno));
    struct stat info {};
    // Identity and size come from the open descriptor, not the path, so they belong to the file
    // whose bytes are read below.
    if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error(errno));
    FileTail tail;
    tail.file = FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    // With offset 300, the known file at 500 bytes is read from 300, and at exactly 300 it yields
    // no bytes; at 200 it was cut short and is read from 0. An empty `known` equals no file, so
    // that also starts at 0.
    tail.from = known == tail.file && static_cast<std::uint64_t>(info.st_size) >= offset ? offset : 0;
    auto bytes = read_from(file.fd, tail.from);
    if (!bytes) return std::unexpected(bytes.error());
    tail.bytes = std::move(*bytes);
    return tail;
}

std::expected<void, Error> create_new_file(const Path& path) {
    // O_EXCL refuses any existing entry, even a dangling link. Here that surfaces as the plain
    // EEXIST code, not kAlreadyExists.
    FdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, Error> write_new_file(const Path& path, std::string_view bytes) {
    FdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
        if (errno == EEXIST) return std::unexpected(Error{kAlreadyExists, os_error(errno).message});
        return std::unexpected(os_error(errno));
    }
    if (auto written = write_all(file.fd, bytes); !written) return written;
    // Closed by hand because some file systems report a failed write only at close. The guard is
    // disarmed on both paths, since a second close could hit a descriptor number reused by another
    // thread.
    if (::close(file.fd) != 0) {
        file.fd = -1;
        return std::unexpected(os_error(errno));
    }
    file.fd = -1;
    return {};
}

std::expected<void, Error> remove_file(const Path& path) {
    // unlink never removes a folder, unlike remove(3).
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::error_code create_folder(const Path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

std::expected<void, Error> rename_replacing(const Path& from, const Path& to) {
    // Both paths must lie on the same file system; otherwise rename fails and the target stays as
    // it was.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, Error> flush_to_disk(const Path& path) {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(os_error(errno));
    // fsync works on the file, not on one descriptor's writes, so this read-only open also covers
    // data written earlier through descriptors since closed.
    if (::fsync(file.fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

Path temp_folder() {
    std::error_code ec;
    Path dir = std::filesystem::temp_directory_path(ec);
    return ec ? Path("/tmp") : dir;
}

std::optional<Path> current_directory() {
    std::error_code ec;
    Path dir = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return dir;
}

std::optional<Path> current_executable() {
    std::error_code ec;
    Path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

std::optional<Path> canonical_path(const Path& path) {
    // Given a null buffer, realpath allocates the result, which must be freed once Path has copied
    // it. Every component has to exist, or the answer is none.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    Path out(resolved);
    ::free(resolved);
    return out;
}

bool names_ignore_case() { return false; }

std::optional<std::string> stored_name(const Path& folder, std::string_view name) {
    struct stat info;
    // An empty name would join to the folder itself and be found, so it is ruled out first. stat
    // follows links, so a dangling link counts as no entry.
    if (name.empty() || ::stat((folder / path_from_utf8(name)).c_str(), &info) != 0) return std::nullopt;
    return std::string(name);
}

}  // namespace vyr::platform
