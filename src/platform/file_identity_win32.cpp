/*
 * Turns Win32 file metadata into stamps and identities. A stamp comes from a query by name, while
 * an identity needs a handle, which is closed again before file_id returns. Times are held as Unix
 * nanoseconds, and describe turns them back into FILETIME intervals.
 */
#include "platform/file_identity.h"

#include <windows.h>

#include "platform/idle_turn.h"

namespace vyr::platform {
namespace {

// FILETIME counts 100 ns intervals since 1601-01-01.
constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;

// Joins the two 32-bit halves, moves the origin to 1970 and scales to nanoseconds: one interval
// past the Unix epoch gives 100.
std::int64_t unix_nanoseconds(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return (static_cast<std::int64_t>(v.QuadPart) - kUnixEpochIn100ns) * 100;
}

}  // namespace

VYR_IDLE_TURN std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    // Attributes by name need no handle: under Wine they are one host stat, no server round trip.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return FileStamp{size, unix_nanoseconds(data.ftLastWriteTime), unix_nanoseconds(data.ftCreationTime), 0, 0};
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    // The backup flag lets a folder be opened too, and sharing everything keeps this brief handle
    // from refusing another process's write, rename or delete.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::string describe(const FileStamp& stamp) {
    // The division is exact, because unix_nanoseconds produced a multiple of 100.
    return "SystemTime { intervals: " + std::to_string(stamp.modified_ns / 100 + kUnixEpochIn100ns) + " }";
}

}  // namespace vyr::platform
