#pragma once
// A cheap look at a file's metadata that tells whether it may have been written or replaced
// since an earlier look, without opening it (an open handle could hold up another process's
// delete or create on Windows).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vyr::platform {

/// What one metadata query shows of a file; two stamps compare equal only when none of it moved.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch
    // Windows: creation time, which a replacing file gets anew. POSIX: 0; the status-change time
    // cannot serve, SQLite running as root re-chowns the log at every open, which moves it.
    std::int64_t changed_ns = 0;
    std::uint64_t device = 0;  // POSIX device and inode; 0 on Windows, where they cost an open
    std::uint64_t inode = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// The stamp of the entry at path (links followed), or none when it is missing or unreadable.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace vyr::platform
