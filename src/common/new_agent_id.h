#pragma once
// The rule for an agent id that the command line would make now. Tighter than the file-name rule
// (agent_id.h) that every id meets: ids already stored keep working whatever their spelling.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::common {

/// The longest new id in bytes of UTF-8: the pulse file's lock and temporary names add up to ten
/// bytes, and the file systems this runs on allow 255 per name.
inline constexpr std::size_t kNewAgentIdMaxBytes = 128;

/// Why the text cannot be a new id, or none: letters and digits of any script, '-', '_' and '.',
/// not starting with '-' or '.', at most kNewAgentIdMaxBytes. So an address `id@node`, a list
/// `a,b` or an option-like `-x` never becomes an agent by mistake. Checked after agent_id_problem.
std::optional<std::string> new_agent_id_problem(std::string_view id);

}  // namespace vyr::common
