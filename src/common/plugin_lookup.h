#pragma once
// Finding the agent program the coding host has installed, through the host's plugin index
// <profile>/.claude/plugins/installed_plugins.json. The index belongs to the host; we only read it.
#include <filesystem>
#include <optional>

#include "platform/file_identity.h"

namespace vyr::common {

/// The installed agent program named by the index's first "vyr@tolvek" record, when its
/// installPath is an absolute folder and the program exists there.
/// Nothing is cached: every call reads the environment and the index afresh.
std::optional<std::filesystem::path> find_installed_kiv();

/// True when both paths name the same file: equal as written (ignoring repeated separators and
/// "." parts), or else equal once links and letter case are resolved by the file system.
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);

/// The installed agent program when it exists and is not the running executable.
std::optional<std::filesystem::path> handoff_target();

/// What a loop that asks on every turn remembers of the index and the program it named, so that
/// an index that stands still is not read and parsed again.
struct HandoffWatch {
    std::optional<std::filesystem::path> index;  // none: no usable profile folder
    std::optional<platform::FileStamp> index_read;  // the index as last read, once its time settled
    std::optional<std::filesystem::path> named;  // the program that reading named (existence not checked)
    std::optional<platform::FileStamp> named_checked;  // the named program when it was compared with this one
    bool named_is_running = false;
};

/// A watch of the index the environment points at now.
HandoffWatch new_handoff_watch();

/// handoff_target () for a loop: the same answer, but the index is read again only when its
/// stamp moved or its last write is too recent to trust the stamp, and the named program is
/// compared with the running one only when its own stamp moved.
std::optional<std::filesystem::path> handoff_target(HandoffWatch& watch);

}  // namespace vyr::common
