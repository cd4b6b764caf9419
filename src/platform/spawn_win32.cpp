#include "platform/spawn.h"

#include <windows.h>

#include <algorithm>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

// CreateProcessW tells the plain and the extended start-up information apart by this size.
static_assert(sizeof(STARTUPINFOEXW) == 112 && sizeof(STARTUPINFOW) == 104);

bool valid_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

HANDLE std_handle_or_null(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return valid_handle(h) ? h : nullptr;
}

/// A process-thread attribute list in a buffer it owns; deleted before the buffer goes.
struct AttributeList {
    std::vector<unsigned char> buffer;
    bool initialised = false;

    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data()); }
    void release() {
        if (initialised) DeleteProcThreadAttributeList(get());
        initialised = false;
    }
    ~AttributeList() { release(); }
};

std::expected<int, std::string> wait_for_exit_code(const PROCESS_INFORMATION& pi) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code == STILL_ACTIVE) return -1;
    return static_cast<int>(static_cast<std::int32_t>(code));
}

}  // namespace

std::string_view installed_program_name() { return "kiv.exe"; }

std::expected<int, std::string> spawn_and_wait(const SpawnRequest& request) {
    const std::array<HANDLE, 3> std_handles{std_handle_or_null(STD_INPUT_HANDLE),
                                            std_handle_or_null(STD_OUTPUT_HANDLE),
                                            std_handle_or_null(STD_ERROR_HANDLE)};
    // The child gets exactly these handles; the inherit flag has to be on for the list to take them.
    std::vector<HANDLE> inherited;
    for (const HANDLE h : std_handles) {
        // A handle serving two streams (2>&1) is listed once: Windows refuses a list with repeats.
        if (h == nullptr || std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        inherited.push_back(h);
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return std::unexpected("InitializeProcThreadAttributeList size probe failed");
    AttributeList attributes;
    attributes.buffer.assign(size, 0);
    if (!InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
        return std::unexpected("InitializeProcThreadAttributeList init failed");
    }
    attributes.initialised = true;

    const bool use_handle_list = !inherited.empty();
    if (use_handle_list &&
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return std::unexpected("UpdateProcThreadAttribute failed");
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = use_handle_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = std_handles[0];
    info.StartupInfo.hStdOutput = std_handles[1];
    info.StartupInfo.hStdError = std_handles[2];
    if (use_handle_list) info.lpAttributeList = attributes.get();

    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::u16string command_line = request.command_line;
    if (command_line.empty() || command_line.back() != u'\0') command_line.push_back(u'\0');
    std::u16string environment_block = request.environment_block.value_or(u"");

    DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
    if (use_handle_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (request.environment_block) flags |= CREATE_UNICODE_ENVIRONMENT;

    const auto create = [&](DWORD creation_flags, PROCESS_INFORMATION& pi) {
        return CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr, TRUE,
                              creation_flags,
                              request.environment_block ? environment_block.data() : nullptr, nullptr,
                              &info.StartupInfo, &pi) != 0;
    };
    PROCESS_INFORMATION pi{};
    bool created = create(flags, pi);
    DWORD error = created ? 0 : GetLastError();
    // A job that forbids break-away refuses the flag itself; the child then stays in our job.
    if (!created && error == ERROR_ACCESS_DENIED) {
        created = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), pi);
        error = created ? 0 : GetLastError();
    }
    attributes.release();

    if (!created) return std::unexpected("CreateProcessW failed (err=" + std::to_string(error) + ")");
    return wait_for_exit_code(pi);
}

bool join_job_without_breakaway() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    const bool joined =
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        AssignProcessToJobObject(job, GetCurrentProcess());
    // The job lives as long as the process that is in it; the handle itself is not needed again.
    CloseHandle(job);
    return joined;
}

std::optional<std::vector<int>> open_descriptors() { return std::nullopt; }

}  // namespace vyr::platform
