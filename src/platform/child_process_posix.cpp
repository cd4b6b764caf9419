/*
 * Runs a child program through posix_spawn with its three standard streams on pipes, and reads
 * processor time from /proc and getrusage. Child::start hands back an object that owns the pid and
 * the parent's three pipe ends, and writes, reads and signals go through those fields. The exit
 * status kept in status_ is the switch the other members obey: once it is set the pid has been
 * reaped, so nothing here signals it or waits for it again. The processor-time functions share no
 * state with Child.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <thread>

namespace vyr::platform {
namespace {

Error os_error(int code) { return Error{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"}; }

// Resets the field to -1, so a second call does nothing and later reads and writes find the stream
// closed.
void close_fd(std::intptr_t& fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
    fd = -1;
}

}  // namespace

// fork and exec either start the program or report why not; nothing is worth a second try.
bool start_never_ran(const Error&) { return false; }

std::expected<Child, Error> Child::start(const ChildSpec& request) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; a stray copy of a
    // write end would keep its reader from seeing end of stream.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies dup2 makes do not carry the close-on-exec flag, so of these pipes just
    // descriptors 0, 1 and 2 survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The folder changes in the child alone; a relative program path is then looked up from the
    // new folder.
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever the test runner changed.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A signal mask is inherited through exec: with SIGINT blocked in the parent, interrupt()
    // would leave the signal pending in the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text{request.program.string()};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    // The pointers borrow the strings' own buffers, so argv_text must be complete before this
    // loop; a later insertion could move them. The same holds for env_text below.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : request.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
    // Whatever the result, the parent then gives up its copies of the child's ends: while it held
    // out[1] or err[1], read_stream could not reach end of stream.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(os_error(rc));
    }
    Child child;
    child.process_ = pid;
    child.pid_ = static_cast<std::uint32_t>(pid);
    child.stdin_ = in[1];
    child.stdout_ = out[0];
    child.stderr_ = err[0];
    return child;
}

// The fields start at -1, so the close_all inside the assignment finds nothing to kill or close.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // What this object held ends first: a child still running is killed and reaped before the
        // other one is taken over.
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

// The waitpid after the kill keeps a zombie from staying behind. A child already collected is
// skipped, since its pid may belong to another process by now.
void Child::close_all() {
    if (process_ >= 0 && !status_) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(process_), &status, 0);
    }
    process_ = -1;
    close_fd(stdin_);
    close_fd(stdout_);
    close_fd(stderr_);
}

bool Child::write_stdin(std::string_view bytes) {
    // A pipe may take fewer bytes than offered, and the loop goes on with the rest: if 65536 of
    // 100000 bytes are taken, 34464 remain.
    while (!bytes.empty() && stdin_ >= 0) {
        const ssize_t n = ::write(static_cast<int>(stdin_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Bytes are left here only when standard input was already closed; empty input counts as
    // written even then.
    return bytes.empty();
}

void Child::close_stdin() { close_fd(stdin_); }

std::size_t Child::read_stream(int which, char* buffer, std::size_t size) {
    const int fd = static_cast<int>(which == 1 ? stdout_ : stderr_);
    if (fd < 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return 0;
    }
}

// Polls every 5 ms, because waitpid has no time limit of its own. The first look comes before the
// deadline check, so a time-out of 0 still collects a child that has ended.
std::optional<int> Child::wait_for_exit(int timeout_ms) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
        if (rc == static_cast<pid_t>(process_)) {
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (rc < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill() {
    // Only sends the signal; the status is still to be collected by wait_for_exit or close_all.
    if (process_ >= 0 && !status_) ::kill(static_cast<pid_t>(process_), SIGKILL);
}

bool Child::interrupt() {
    return process_ >= 0 && !status_ && ::kill(static_cast<pid_t>(process_), SIGINT) == 0;
}

}  // namespace vyr::platform

namespace vyr::platform {

namespace {

// User plus system time in clock ticks (10 ms here).
std::optional<double> ticked_cpu_seconds(std::uint32_t pid) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The command name may itself hold spaces and parentheses; the fields start after the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt,
    // cmajflt, then utime and stime in clock ticks.
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    // At 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
    return static_cast<double>(user + system) / static_cast<double>(ticks);
}

// The scheduler's own account of time on the processor, in nanoseconds, summed over the live
// threads; none where the kernel keeps no such account.
std::optional<double> scheduled_cpu_seconds(std::uint32_t pid) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return std::nullopt;
    unsigned long long total = 0;
    bool any = false;
    for (const auto& task : tasks) {
        const auto text = read_file(task.path() / "schedstat");
        // A thread may end between the listing and this read; it is left out and the others still
        // count.
        if (!text) continue;
        unsigned long long on_cpu = 0;
        if (!(std::istringstream(*text) >> on_cpu)) continue;
        total += on_cpu;
        // Tells threads that have run for 0 ns from a kernel without the account: the latter gives
        // none, and process_cpu_seconds falls back to ticks.
        any = true;
    }
    if (!any) return std::nullopt;
    return static_cast<double>(total) / 1e9;
}

}  // namespace

std::optional<double> process_cpu_seconds(std::uint32_t pid) {
    // One source per machine, so that differences between two readings mean something; the
    // finer one leaves out threads that have ended, which the idle loop never starts.
    if (auto scheduled = scheduled_cpu_seconds(pid)) return scheduled;
    return ticked_cpu_seconds(pid);
}

std::optional<double> process_cpu_seconds_with_ended_threads(std::uint32_t pid) { return ticked_cpu_seconds(pid); }

std::optional<double> reaped_children_cpu_seconds() {
    struct rusage usage {};
    // A child enters this sum once it has been waited for, so a Child counts after wait_for_exit
    // or close_all has reaped it.
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return std::nullopt;
    const auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vyr::platform
