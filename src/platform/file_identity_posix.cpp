/*
 * Answers from a single stat of the name, without opening the file; any stat failure gives none,
 * not just a missing file. A stamp changes with each visible write, while an id keeps only device
 * and inode.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include "platform/idle_turn.h"

namespace vyr::platform {
namespace {

// 2 s and 5 ns become 2'000'000'005; the cast widens tv_sec before the multiplication.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

VYR_IDLE_TURN std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), 0,
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string describe(const FileStamp& stamp) {
    return "SystemTime { tv_sec: " + std::to_string(stamp.modified_ns / 1'000'000'000) +
           ", tv_nsec: " + std::to_string(stamp.modified_ns % 1'000'000'000) + " }";
}

}  // namespace vyr::platform
