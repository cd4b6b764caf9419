#pragma once
// Windows command lines, built portably so they can be checked on any system.
#include <filesystem>
#include <string>
#include <vector>

namespace vyr::platform {

/// The Windows command line for the program and its arguments, UTF-16, its terminating NUL as
/// the last element. Every part is quoted so that the child's parser gives each argument back
/// unchanged, quotation marks and trailing backslashes included.
std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vyr::platform
