/*
 * Runs a child program through CreateProcessW with its standard streams on pipes, and reads
 * processor time from process or thread times. Child::start makes the pipes and the process under
 * one lock, then hands the process handle and the parent's pipe ends to a Child, which closes them
 * when it is destroyed. Once wait_for_exit has stored status_, nothing here terminates or
 * interrupts the process again, though its handle stays open until close_all. Under Wine the time
 * of another process is summed over its live threads.
 */
#include "platform/child_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>

#include "platform/command_line.h"
#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

// Pipes are made inheritable only while one child is being created, so two children started
// at once from two threads never hold each other's pipe ends (which would hide end-of-stream).
std::mutex spawn_mutex;

// Resets the field to -1, so a repeated call cannot close a handle value the system has since
// given out again.
void close_handle(std::intptr_t& h) {
    if (h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
    h = -1;
}

// Both ends are created inheritable and the parent's is then taken back. A child that inherited
// the write end of its own input would not see end of stream after close_stdin.
bool make_pipe(HANDLE& read_end, HANDLE& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
    SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

// Wine answers ERROR_INTERNAL_ERROR when a new process's connection to wineserver closes before
// the process has finished starting (no success and no exit code from the server): the program
// never ran a line.
bool start_never_ran(const Error& error) { return error.code == ERROR_INTERNAL_ERROR; }

std::expected<Child, Error> Child::start(const ChildSpec& request) {
    std::wstring line = as_wide(build_command_line(request.program, request.args));
    // The environment block is a run of NAME=value texts, each closed by a null, with one more
    // null after the last.
    std::wstring block;
    for (const auto& [name, value] : request.environment) {
        block += widen(name) + L"=" + widen(value);
        block += L'\0';
    }
    block += L'\0';

    // Taken before the first pipe exists and held until the return; after a CreateProcessW call
    // the child's inheritable ends are closed here before the lock goes.
    std::lock_guard lock(spawn_mutex);
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w, true)) return std::unexpected(Error{static_cast<int>(GetLastError()), last_error_text()});
    if (!make_pipe(out_r, out_w, false)) return std::unexpected(Error{static_cast<int>(GetLastError()), last_error_text()});
    if (!make_pipe(err_r, err_w, false)) return std::unexpected(Error{static_cast<int>(GetLastError()), last_error_text()});

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    const std::wstring dir = request.working_dir ? request.working_dir->native() : std::wstring();
    // With no application name the program comes from the command line, which CreateProcessW may
    // write into, hence the mutable buffer. TRUE lets the child inherit the handles named in si,
    // and the new process group is what interrupt() addresses.
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(),
                                   request.working_dir ? dir.c_str() : nullptr, &si, &pi);
    // Read before the CloseHandle calls, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    // While the parent kept out_w or err_w open, read_stream would block after the child's end
    // instead of reporting end of stream.
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (!ok) {
        CloseHandle(in_w);
        CloseHandle(out_r);
        CloseHandle(err_r);
        return std::unexpected(Error{static_cast<int>(error), error_text(error)});
    }
    // The process handle is enough for waiting and terminating; closing the thread handle does not
    // stop the thread.
    CloseHandle(pi.hThread);
    Child child;
    child.process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    child.pid_ = pi.dwProcessId;
    child.stdin_ = reinterpret_cast<std::intptr_t>(in_w);
    child.stdout_ = reinterpret_cast<std::intptr_t>(out_r);
    child.stderr_ = reinterpret_cast<std::intptr_t>(err_r);
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_all();
        process_ = std::exchange(other.process_, -1);
        pid_ = other.pid_;
        stdin_ = std::exchange(other.stdin_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        stderr_ = std::exchange(other.stderr_, -1);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() { close_all(); }

// TerminateProcess only sets the ending going, so the wait is what has the child gone before its
// handle is closed.
void Child::close_all() {
    if (process_ != -1 && !status_) {
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
        WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
    }
    close_handle(process_);
    close_handle(stdin_);
    close_handle(stdout_);
    close_handle(stderr_);
}

bool Child::write_stdin(std::string_view bytes) {
    while (!bytes.empty() && stdin_ != -1) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so input goes in pieces of at most 1 MiB; 2.5 MiB takes at
        // least three rounds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(reinterpret_cast<HANDLE>(stdin_), bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return bytes.empty();
}

void Child::close_stdin() { close_handle(stdin_); }

std::size_t Child::read_stream(int which, char* buffer, std::size_t size) {
    const std::intptr_t h = which == 1 ? stdout_ : stderr_;
    if (h == -1) return 0;
    DWORD got = 0;
    // ReadFile fails once the child's write end is closed and the pipe is empty, which is the
    // ordinary end of stream; any other failure gives 0 as well.
    if (!ReadFile(reinterpret_cast<HANDLE>(h), buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
}

std::optional<int> Child::wait_for_exit(int timeout_ms) {
    if (status_) return status_;
    // A time-out leaves status_ unset, so a later call can wait again.
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(process_), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(reinterpret_cast<HANDLE>(process_), &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    status_ = static_cast<int>(code);
    return status_;
}

void Child::kill() {
    // The 1 becomes the exit code that wait_for_exit reports, the same as for a program that
    // returned 1 itself.
    if (process_ != -1 && !status_) TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

bool Child::interrupt() {
    // The pid serves as the group id because start() made the child the root of a new group. Such
    // a group starts with CTRL_C disabled, so CTRL_BREAK is sent.
    return process_ != -1 && !status_ && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) != 0;
}

}  // namespace vyr::platform

namespace vyr::platform {

namespace {

double seconds_of(const FILETIME& kernel, const FILETIME& user) {
    // FILETIME counts 100-nanosecond units.
    const auto units = [](const FILETIME& t) {
        // The high half is widened before the shift, which would not fit in 32 bits. High 1 and
        // low 0 give 4294967296 units, about 429.5 seconds.
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(units(kernel) + units(user)) / 1e7;
}

// Wine answers GetProcessTimes for another process with the caller's own times (measured: the
// figure grows while the other process sleeps and the caller polls), while its thread times are
// right. Windows itself answers correctly, ended threads included.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The sum over the process's live threads.
double live_threads_cpu_seconds(std::uint32_t pid) {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    double total = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread that ended after the snapshot, or cannot be opened, adds nothing.
        if (!thread) continue;
        FILETIME created{}, exited{}, kernel{}, user{};
        if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) total += seconds_of(kernel, user);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return total;
}

}  // namespace

std::optional<double> process_cpu_seconds(std::uint32_t pid) {
    if (under_wine() && pid != GetCurrentProcessId()) {
        // Opened just to learn that the process exists and may be queried; without this a pid that
        // is gone would give 0 seconds instead of none.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return std::nullopt;
        CloseHandle(process);
        return live_threads_cpu_seconds(pid);
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!ok) return std::nullopt;
    return seconds_of(kernel, user);
}

std::optional<double> process_cpu_seconds_with_ended_threads(std::uint32_t pid) { return process_cpu_seconds(pid); }

std::optional<double> reaped_children_cpu_seconds() { return std::nullopt; }

}  // namespace vyr::platform
