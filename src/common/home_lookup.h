#pragma once
// What the command line asks of the home before it acts: whether an id is stored here already,
// and a relative VYR_HOME pinned down once for the process and its children.
#include <string_view>

namespace vyr::common {

/// Makes a relative VYR_HOME absolute, against the current folder, once for this process and
/// every process it starts: a loop, a hand-off child or a later change of folder then all mean
/// the same home. An absolute or unset one is left as it is.
void settle_relative_home();

/// True when this home already stores anything under the id: a perch (and so a spool), a pulse
/// file or a registry row. Reads only, and creates nothing.
bool agent_stored_here(std::string_view id);

}  // namespace vyr::common
