#include "platform/files.h"

#include <windows.h>

#include <vector>

#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

Error win_error(DWORD code) { return Error{static_cast<int>(code), error_text(code)}; }
Error last_win_error() { return win_error(GetLastError()); }

// Closes a handle when the scope ends.
struct HandleGuard {
    HANDLE h;
    ~HandleGuard() { if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h); }
};

// Every share mode, so that a writer may rename over or delete a file another process reads.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Another process replacing or reading the same file (a pulse writer's rename, a scanner) makes
// Windows refuse an open or a rename for a moment; such refusals are retried for up to a second.
bool transient_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

template <typename Attempt>
auto with_retries(Attempt attempt, auto failed) {
    for (int tries = 0;; ++tries) {
        auto result = attempt();
        if (!failed(result) || tries >= 200 || !transient_refusal(GetLastError())) return result;
        Sleep(5);
    }
}

bool is_folder(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE open_file(const Path& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    // A folder refuses a file open with the same code as a passing sharing conflict, but for good:
    // one look tells them apart, instead of a second of retries.
    const auto refused_for_now = [&path](HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) return false;
        const DWORD error = GetLastError();
        const bool folder = is_folder(path);
        SetLastError(error);
        return !folder;
    };
    return with_retries([&] { return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr); },
                        refused_for_now);
}

// Opens the entry at the path itself, not the target of a reparse point (a symbolic link, a
// junction) standing there; such an entry is refused with kIsLink.
std::expected<HANDLE, Error> open_no_follow(const Path& path, DWORD access, DWORD disposition) {
    const HANDLE h = open_file(path, access, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        return std::unexpected(Error{kIsLink, path_to_utf8(path) + " is a symbolic link"});
    }
    return h;
}

std::expected<void, Error> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_win_error());
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Path path_from_utf8(std::string_view text) { return Path(widen(text)); }

std::string path_to_utf8(const Path& path) { return narrow(path.native()); }

std::expected<std::string, Error> read_file(const Path& path) { return read_file_from(path, 0); }

bool is_link(const Path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::expected<void, Error> write_file(const Path& path, std::string_view bytes) {
    // Opened as it is and cut to nothing afterwards: CREATE_ALWAYS would truncate a link's target.
    const auto opened = open_no_follow(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
    if (!opened) return std::unexpected(opened.error());
    HandleGuard file{*opened};
    if (!SetEndOfFile(file.h)) return std::unexpected(last_win_error());
    if (auto written = write_all(file.h, bytes); !written) return written;
    return {};
}

std::expected<void, Error> write_file_through_links(const Path& path, std::string_view bytes) {
    HandleGuard file{open_file(path, GENERIC_WRITE, CREATE_ALWAYS)};
    if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    if (auto written = write_all(file.h, bytes); !written) return written;
    return {};
}

std::expected<std::uint64_t, Error> append_to_file(const Path& path, std::string_view bytes) {
    // Append access makes every WriteFile land whole at the end of the file on Windows itself;
    // Wine finds the end and then writes, so two processes appending at once can overwrite each
    // other. They take turns on a lock of one byte far past any real end, which keeps nobody off
    // the file's data. Sharing delete lets another writer rotate the file while it is open.
    const auto opened = open_no_follow(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS);
    if (!opened) return std::unexpected(opened.error());
    HandleGuard file{*opened};
    if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(win_error(ERROR_INVALID_PARAMETER));
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    // Without the lock the line is still written: a log line is never worth failing its caller.
    const bool locked = LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn);
    DWORD written = 0;
    const bool wrote = WriteFile(file.h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const Error write_error = wrote ? Error{} : last_win_error();
    if (locked) (void)UnlockFileEx(file.h, 0, 1, 0, &turn);
    if (!wrote) return std::unexpected(write_error);
    if (written != bytes.size()) return std::unexpected(win_error(ERROR_DISK_FULL));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.h, &size)) return std::unexpected(last_win_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

std::expected<std::string, Error> read_from(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return std::unexpected(last_win_error());
    std::string data;
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return std::unexpected(last_win_error());
        }
        if (got == 0) break;
        data.append(buffer.data(), got);
    }
    return data;
}

}  // namespace

std::expected<std::string, Error> read_file_from(const Path& path, std::uint64_t offset) {
    HandleGuard file{open_file(path, GENERIC_READ, OPEN_EXISTING)};
    if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    return read_from(file.h, offset);
}

std::expected<FileTail, Error> read_tail(const Path& path, std::optional<FileId> known, std::uint64_t offset) {
    HandleGuard file{open_file(path, GENERIC_READ, OPEN_EXISTING)};
    if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.h, &info)) return std::unexpected(last_win_error());
    FileTail tail;
    tail.file = FileId{info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    tail.from = known == tail.file && size >= offset ? offset : 0;
    auto bytes = read_from(file.h, tail.from);
    if (!bytes) return std::unexpected(bytes.error());
    tail.bytes = std::move(*bytes);
    return tail;
}

std::expected<void, Error> create_new_file(const Path& path) {
    HandleGuard file{CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    return {};
}

std::expected<void, Error> write_new_file(const Path& path, std::string_view bytes) {
    HandleGuard file{CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return std::unexpected(Error{kAlreadyExists, error_text(error)});
        }
        return std::unexpected(win_error(error));
    }
    if (auto written = write_all(file.h, bytes); !written) return written;
    return {};
}

std::expected<void, Error> remove_file(const Path& path) {
    // DeleteFileW never removes a folder.
    if (!DeleteFileW(path.c_str())) return std::unexpected(last_win_error());
    return {};
}

std::error_code create_folder(const Path& path) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
    return {};
}

std::expected<void, Error> rename_replacing(const Path& from, const Path& to) {
    const BOOL moved = with_retries([&] { return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING); },
                                    [](BOOL ok) { return !ok; });
    if (!moved) return std::unexpected(last_win_error());
    return {};
}

std::expected<void, Error> flush_to_disk(const Path& path) {
    HandleGuard file{open_file(path, GENERIC_WRITE, OPEN_EXISTING)};
    if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(last_win_error());
    if (!FlushFileBuffers(file.h)) return std::unexpected(last_win_error());
    return {};
}

Path temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD len = GetTempPathW(MAX_PATH + 2, buffer);
    if (len == 0 || len > MAX_PATH + 1) return Path(L"C:\\Windows\\Temp");
    return Path(std::wstring(buffer, len));
}

std::optional<Path> current_directory() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return std::nullopt;
    std::wstring dir(size, L'\0');
    const DWORD len = GetCurrentDirectoryW(size, dir.data());
    if (len == 0 || len >= size) return std::nullopt;
    dir.resize(len);
    return Path(dir);
}

std::optional<Path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD len = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (len == 0) return std::nullopt;
        if (len < buffer.size()) {
            buffer.resize(len);
            return Path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<Path> canonical_path(const Path& path) {
    HandleGuard file{CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD len = GetFinalPathNameByHandleW(file.h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED);
        if (len == 0) return std::nullopt;
        if (len < buffer.size()) {
            buffer.resize(len);
            return Path(buffer);
        }
        buffer.resize(len + 1);
    }
}

bool names_ignore_case() { return true; }

std::optional<std::string> stored_name(const Path& folder, std::string_view name) {
    // A name with wildcards would match other entries; no agent id holds them.
    if (name.empty() || name.find_first_of("*?") != std::string_view::npos) return std::nullopt;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder / path_from_utf8(name)).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(search);
    return narrow(found.cFileName);
}

}  // namespace vyr::platform
