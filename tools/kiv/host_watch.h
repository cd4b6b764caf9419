#pragma once
// A poll loop that serves a session of the coding host ends with its host: a host killed without
// running its hooks leaves its monitor's loop behind, holding an agent that nobody reads.

namespace vyr::kiv::cli {

/// The variable that names the host process a session's loop belongs to (a hand-off child
/// inherits it).
inline constexpr const char* kSessionHostVariable = "KIV_SESSION_HOST_PID";

/// When the variable names a process, watches it from a thread of its own and, once it is gone,
/// ends this process at once, as a crash would: the agent then shows as crashed, for kiv prune.
void watch_session_host();

}  // namespace vyr::kiv::cli
