/*
 * Finds the program's full path, starts it with the null device as input and error and a pipe as
 * output, reads the pipe until it closes, then waits for the exit code. Handles sit in guards, so
 * the early returns close whatever was opened by then. The child gets its handles through an
 * explicit list, which needs the extended startup structure and a matching creation flag.
 */
#include "platform/capture.h"

#include <windows.h>

#include <vector>

#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

// Closes a handle when the scope ends.
struct HandleGuard {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~HandleGuard() {
        // Both values mean "no handle": CreateFileW reports failure with INVALID_HANDLE_VALUE,
        // while other calls use null.
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
};

bool is_regular_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Only the PATH entries are searched: CreateProcessW's own search tries the current folder first,
// and the current folder here is a repository that may hold a planted git.exe.
std::optional<std::wstring> find_program(const std::string& program) {
    const std::wstring name = widen(program);
    // A name with a separator or a colon is already a path, so it is taken as it stands or not at
    // all.
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        return is_regular_file(name) ? std::optional(name) : std::nullopt;
    }
    // A dot anywhere in the name counts as an extension: "git" is looked up as "git.exe",
    // "git.exe" as it is.
    const bool has_extension = name.find(L'.') != std::wstring::npos;
    const std::wstring search = widen(env_text("PATH").value_or(""));
    std::size_t start = 0;
    // For "C:\a;C:\b" (9 characters) the first entry ends at 4 and start becomes 5; the second
    // ends at 9 and start becomes 10, which ends the loop.
    while (start <= search.size()) {
        std::size_t end = search.find(L';', start);
        if (end == std::wstring::npos) end = search.size();
        std::wstring dir = search.substr(start, end - start);
        start = end + 1;
        // Entries may be quoted in PATH, but a quote cannot be part of a file path. The empty
        // check must follow, since back() needs at least one character.
        std::erase(dir, L'"');
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        std::wstring candidate = dir + name;
        if (!has_extension) candidate += L".exe";
        if (is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

HANDLE open_null_device(DWORD access) {
    // TRUE makes the handle inheritable; without it the child could not use it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::optional<CaptureResult> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
    const auto application = find_program(program);
    if (!application) return std::nullopt;
    // The child sees the program name as the caller gave it, while the resolved path goes to
    // CreateProcessW separately. The string is not const because CreateProcessW may write into
    // that buffer.
    std::wstring line = as_wide(build_command_line(path_from_utf8(program), args));

    HandleGuard input{open_null_device(GENERIC_READ)};
    HandleGuard error{open_null_device(GENERIC_WRITE)};
    if (input.h == INVALID_HANDLE_VALUE || error.h == INVALID_HANDLE_VALUE) return std::nullopt;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return std::nullopt;
    HandleGuard output_read{read_end};
    HandleGuard output_write{write_end};
    // The pipe was created with both ends inheritable; the read end belongs to this process alone.
    SetHandleInformation(output_read.h, HANDLE_FLAG_INHERIT, 0);

    // Only these three handles reach the child, whatever else this process holds inheritable.
    HANDLE inherited[] = {input.h, output_write.h, error.h};
    SIZE_T attribute_size = 0;
    // This first call is expected to fail: it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return std::nullopt;
    // The list stores a pointer to the array, not a copy, so inherited must outlive the list.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        return std::nullopt;
    }

    STARTUPINFOEXW si{};
    // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = input.h;
    si.StartupInfo.hStdOutput = output_write.h;
    si.StartupInfo.hStdError = error.h;
    si.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // Handle inheritance must be on for the handle list to work; the list then narrows what is
    // inherited.
    const BOOL started = CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                        nullptr, nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attributes);
    if (!started) return std::nullopt;
    CloseHandle(pi.hThread);
    HandleGuard process{pi.hProcess};
    // Our copy of the write end must go, or the read below never sees the end of the output.
    CloseHandle(output_write.h);
    // Keeps the guard from closing the same handle a second time.
    output_write.h = INVALID_HANDLE_VALUE;

    CaptureResult result;
    char buffer[4096];
    // Once the last write end closes, ReadFile fails with a broken pipe, and that is the normal
    // end of the loop below.
    DWORD got = 0;
    while (ReadFile(output_read.h, buffer, sizeof buffer, &got, nullptr) && got > 0) result.out.append(buffer, got);
    // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return std::nullopt;
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    result.status = static_cast<int>(code);
    return result;
}

}  // namespace vyr::platform
