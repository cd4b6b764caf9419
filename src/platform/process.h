#pragma once
// Facts about processes: this one, and others by id.
#include <cstdint>

namespace vyr::platform {

/// The current process id.
std::uint32_t current_pid();

}  // namespace vyr::platform

namespace vyr::platform {

/// True when the process can be opened for a query (POSIX: kill(pid, 0), EPERM counts alive).
bool process_alive(std::uint32_t pid);

}  // namespace vyr::platform
