#include "platform/process.h"

#include <windows.h>

namespace vyr::platform {

std::uint32_t current_pid() { return GetCurrentProcessId(); }

}  // namespace vyr::platform

namespace vyr::platform {

bool process_alive(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    CloseHandle(process);
    return true;
}

}  // namespace vyr::platform
