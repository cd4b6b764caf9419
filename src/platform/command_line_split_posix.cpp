/*
 * Answers none for every input, as POSIX has no such parser.
 */
#include "platform/command_line.h"

namespace vyr::platform {

std::optional<std::vector<std::string>> split_windows_command_line(const std::u16string&) { return std::nullopt; }

}  // namespace vyr::platform
