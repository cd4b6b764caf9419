#pragma once
// File-system calls whose behaviour differs between Windows and POSIX. Listing and existence
// tests go through std::filesystem in portable code, always in its non-throwing forms.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"
#include "platform/file_identity.h"

namespace vyr::platform {

using Path = std::filesystem::path;

/// A path from UTF-8 text (on Windows converted to UTF-16, not through the ANSI code page).
Path path_from_utf8(std::string_view text);

/// A path as UTF-8 text; on Windows unpaired surrogates become U+FFFD.
std::string path_to_utf8(const Path& path);

/// A file's last-write time as the pulse-file watch compares it: only for equality. The file
/// system stamps times coarsely (a clock tick of a few milliseconds), so two replacements of a
/// file within one tick can carry the same time; the size and identity in the stamp tell them apart.
using FileTime = FileStamp;

/// The last-write time of the entry at path (links followed), or none when it cannot be read.
inline std::optional<FileTime> modification_time(const Path& path) { return file_stamp(path); }


/// The whole file; other processes may rename over it or delete it while it is open.
std::expected<std::string, Error> read_file(const Path& path);

/// Creates or truncates the file and writes all bytes. A symbolic link (Windows: any reparse
/// point) at the path is not followed: the write fails with kIsLink and nothing is written.
std::expected<void, Error> write_file(const Path& path, std::string_view bytes);
inline constexpr int kIsLink = -40;

/// As write_file, but through a link at the path: for a file the user names.
std::expected<void, Error> write_file_through_links(const Path& path, std::string_view bytes);

/// Appends the bytes at the file's end in a single write (the file is created when missing), so
/// that records appended by many processes at once never tear or mix; returns the file's size
/// after the write. The file stays renamable and removable while it is open. A link at the path
/// is not followed (kIsLink).
std::expected<std::uint64_t, Error> append_to_file(const Path& path, std::string_view bytes);

/// True when the entry at the path itself is a symbolic link (Windows: a reparse point).
bool is_link(const Path& path);

/// The bytes from the offset to the end of the file; empty when the file is not that long.
std::expected<std::string, Error> read_file_from(const Path& path, std::uint64_t offset);

/// What a file read through one open handle held from `from` on, with the identity of that very
/// file: a rename between a look at the name and the read cannot pair one file's bytes with
/// another's identity.
struct FileTail {
    FileId file;
    std::uint64_t from = 0;
    std::string bytes;
};

/// The bytes of the file at path from `offset` on when it is the `known` file and at least that
/// long; otherwise (another file, or the known one cut short) from its start.
std::expected<FileTail, Error> read_tail(const Path& path, std::optional<FileId> known, std::uint64_t offset);

/// Creates the file only when nothing exists at the path yet (an exclusive create).
std::expected<void, Error> create_new_file(const Path& path);

/// Creates the file only when nothing exists at the path yet and writes all bytes; a file that
/// already existed is left alone (error code kAlreadyExists).
std::expected<void, Error> write_new_file(const Path& path, std::string_view bytes);
inline constexpr int kAlreadyExists = -17;

/// Removes the file at path. A folder of that name is never removed (that fails).
std::expected<void, Error> remove_file(const Path& path);

/// Creates one folder whose parent exists; on POSIX readable by its owner only (0700). An
/// existing entry is an error; nothing that exists is changed.
std::error_code create_folder(const Path& path);

/// Renames from onto to, replacing an existing target in one step.
std::expected<void, Error> rename_replacing(const Path& from, const Path& to);

/// Opens the file and asks for its contents to reach stable storage.
std::expected<void, Error> flush_to_disk(const Path& path);

/// The platform's folder for temporary files.
Path temp_folder();

/// The current working directory, or none when it cannot be read.
std::optional<Path> current_directory();

/// The full path of the running executable, or none.
std::optional<Path> current_executable();

/// True where the file system finds a name whatever its letter case (Windows).
bool names_ignore_case();

/// The name under which the folder holds an entry that the given name finds: on a file system
/// that ignores letter case (Windows) the stored spelling, which may differ from the one asked
/// for; none when there is no such entry. POSIX file systems here match names exactly, so there
/// the answer is the name itself whenever the entry exists.
std::optional<std::string> stored_name(const Path& folder, std::string_view name);

/// The path with links resolved, as the file system stores it; on Windows the verbatim form.
std::optional<Path> canonical_path(const Path& path);

}  // namespace vyr::platform
