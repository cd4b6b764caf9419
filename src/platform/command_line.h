#pragma once
// Windows command lines, built portably so they can be checked on any system.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyr::platform {

/// The Windows command line for the program and its arguments, UTF-16, its terminating NUL as
/// the last element. Every part is quoted so that the child's parser gives each argument back
/// unchanged, quotation marks and trailing backslashes included.
std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Test aid: a command line split by the platform's own parser (CommandLineToArgvW); none where
/// the platform has no such parser. It lives in a file of its own so that the programs, which
/// never call it, do not load the shell's library for it.
std::optional<std::vector<std::string>> split_windows_command_line(const std::u16string& command_line);

}  // namespace vyr::platform
