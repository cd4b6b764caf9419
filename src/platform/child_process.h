#pragma once
// A child program with its three standard streams on pipes: the test helpers and the
// benchmarks run the real kiv this way and read what it writes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace vyr::platform {

/// What to start: the program, its arguments (without the program itself), its whole
/// environment as (name, value) pairs, and an optional working folder.
struct ChildSpec {
    Path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<Path> working_dir;
};

/// True for a start that failed before the program ran a line, which may simply be made again.
bool start_never_ran(const Error& error);

/// A started child: owns the process handle and the parent's ends of the three pipes.
class Child {
public:
    static std::expected<Child, Error> start(const ChildSpec& request);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t pid() const { return pid_; }

    /// Writes to the child's standard input; false once the pipe is closed.
    bool write_stdin(std::string_view bytes);
    void close_stdin();

    /// Blocking read from standard output (1) or standard error (2); 0 bytes at end of stream.
    std::size_t read_stream(int which, char* buffer, std::size_t size);

    /// The exit status once the child has ended within the time-out; a death by signal is 128 + signal.
    std::optional<int> wait_for_exit(int timeout_ms);

    /// Ends the child at once (SIGKILL, TerminateProcess).
    void kill();

    /// A console interrupt: SIGINT on POSIX, CTRL_BREAK to the child's group on Windows.
    bool interrupt();

private:
    Child() = default;
    void close_all();

    std::intptr_t process_ = -1;
    std::uint32_t pid_ = 0;
    std::intptr_t stdin_ = -1;
    std::intptr_t stdout_ = -1;
    std::intptr_t stderr_ = -1;
    std::optional<int> status_;
};

}  // namespace vyr::platform

namespace vyr::platform {

/// User plus system CPU time a live process (a child or any other) has used so far, in seconds;
/// none when it cannot be read. The idle-cost figures rest on it. Linux: the scheduler's
/// nanosecond account of the live threads where the kernel keeps one, else clock ticks.
std::optional<double> process_cpu_seconds(std::uint32_t pid);

/// The same for a process that starts and ends threads while it is measured: threads that have
/// ended are counted too. Linux: clock ticks (10 ms) for the whole process, so only for figures of
/// a second or more. Windows: as process_cpu_seconds (live threads only under Wine).
std::optional<double> process_cpu_seconds_with_ended_threads(std::uint32_t pid);

/// User plus system CPU time of every child this process has waited for, in seconds; none where
/// the system keeps no such account (Windows). The start-up figures rest on it: a short-lived
/// child has ended before any look at it as a live process could be made.
std::optional<double> reaped_children_cpu_seconds();

}  // namespace vyr::platform
