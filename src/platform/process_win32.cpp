#include "platform/process.h"

#include <windows.h>

namespace vyr::platform {

std::uint32_t current_pid() { return GetCurrentProcessId(); }

void kill_self() {
    TerminateProcess(GetCurrentProcess(), 137);
    ExitProcess(137);
}

}  // namespace vyr::platform

namespace vyr::platform {

// A process that has ended stays open to its handles' holders (a parent that has not closed its
// handle yet, say) until the last one closes: only its exit code tells it is gone. One that chose
// exit code 259 (STILL_ACTIVE) itself looks alive until then.
bool process_alive(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

}  // namespace vyr::platform

#include <tlhelp32.h>

#include <cwchar>

#include "platform/win32_text.h"

namespace vyr::platform {

std::optional<ProcessTable> process_snapshot() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    ProcessTable table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        const std::size_t length = wcsnlen(entry.szExeFile, MAX_PATH);
        table[entry.th32ProcessID] = ProcessEntry{entry.th32ParentProcessID,
                                                  narrow(std::wstring_view(entry.szExeFile, length))};
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return table;
}

std::optional<ProcessTable> process_lineage(std::uint32_t, int) { return process_snapshot(); }

}  // namespace vyr::platform
