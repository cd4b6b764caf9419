#pragma once
// Finding the agent program the coding host has installed, through the host's plugin index
// <profile>/.claude/plugins/installed_plugins.json. The index belongs to the host; we only read it.
#include <filesystem>
#include <optional>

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

}  // namespace vyr::common
