/*
 * Spawns the program with its output on a pipe, reads that pipe to its end, then reaps the child
 * and turns its wait status into one number. The order matters: waiting before reading would hang
 * as soon as the child filled the pipe.
 */
#include "platform/capture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vyr::platform {

std::optional<CaptureResult> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 action below makes descriptor
    // 1 a copy without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    CaptureResult result;
    char buffer[4096];
    // read returns 0 only when no write end is left open, which is why the parent closed its own
    // above.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // An interrupt handler installed without SA_RESTART elsewhere must not cut the output short.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // An exit with 3 gives 3; a kill by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vyr::platform
