#pragma once
// The one rule for agent ids that come from outside (the command line): an id names a folder,
// a file and a registry row, so it must be one plain file name on Windows and POSIX alike.
#include <optional>
#include <string>
#include <string_view>

namespace vyr::common {

/// Why the text cannot name an agent ("it is empty", ...), or none when it can.
std::optional<std::string> agent_id_problem(std::string_view id);

/// The id for a one-line message: invalid UTF-8 replaced, control characters shown as \xNN.
std::string shown_id(std::string_view id);

}  // namespace vyr::common
