#pragma once
// A cheap look at a file's metadata that tells whether it may have been written or replaced
// since an earlier look, without opening it (an open handle could hold up another process's
// delete or create on Windows).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

/// Which file a name leads to, kept while the file is written to and renamed: POSIX device and
/// inode; Windows volume serial and file index (its creation time will not do: Wine moves it on
/// every append).
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

/// The identity of the file at path (links followed), or none when it is missing or unreadable.
/// On Windows this opens the file (without access to its data) for a moment.
std::optional<FileId> file_id(const std::filesystem::path& path);

/// A short text that identifies a stamp's last-write time, for trace lines.
std::string describe(const FileStamp& stamp);

/// A file time this close to the moment of a look may be shared by a later write within the
/// same tick of the file system's clock (2 s on FAT, a scheduler tick on ext4 and NTFS).
inline constexpr std::chrono::seconds kFileTimeSlack{2};

/// True when the file's last write (and, on Windows, its creation) lies more than kFileTimeSlack
/// before `wall`, so that any later write must show as a different stamp. A missing file is settled.
inline bool settled_before(const std::optional<FileStamp>& stamp, std::chrono::system_clock::time_point wall) {
    if (!stamp) return true;
    const auto latest = std::chrono::nanoseconds(std::max(stamp->modified_ns, stamp->changed_ns));
    const auto look = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
    return latest < look - kFileTimeSlack;
}

}  // namespace vyr::platform
