#include "platform/process.h"

#include <unistd.h>

namespace vyr::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vyr::platform

#include <cerrno>
#include <signal.h>

namespace vyr::platform {

bool process_alive(std::uint32_t pid) {
    // pid 0 and values that wrap to negative would address process groups, not one process.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace vyr::platform
