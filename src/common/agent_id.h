#pragma once
// The one rule for agent ids that come from outside (the command line): an id names a folder,
// a file and a registry row, so it must be one plain file name on Windows and POSIX alike.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::common {

/// Why the text cannot name an agent ("it is empty", ...), or none when it can.
std::optional<std::string> agent_id_problem(std::string_view id);

/// The longest new id in bytes of UTF-8: the pulse file's temporary name adds nine bytes to it, and
/// every file system this runs on allows 255 per name (Windows counts UTF-16 units, never more).
inline constexpr std::size_t kNewAgentIdMaxBytes = 128;

/// The tighter rule for an id that is not stored yet and would be made now: letters and digits of
/// any script, '-', '_' and '.', not starting with '-' or '.', at most kNewAgentIdMaxBytes. So an
/// address `id@node`, a list `a,b` or an option-like `-x` never becomes an agent by mistake.
/// Ids already stored are not held to it. Checked after agent_id_problem.
std::optional<std::string> new_agent_id_problem(std::string_view id);

/// The id for a one-line message: invalid UTF-8 replaced, control characters shown as \xNN.
std::string shown_id(std::string_view id);

}  // namespace vyr::common
