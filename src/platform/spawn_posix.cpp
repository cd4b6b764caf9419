#include "platform/spawn.h"

#include "platform/interrupt.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

extern char** environ;

namespace vyr::platform {
namespace {

std::string spawn_error(const char* step, int code) {
    return std::string(step) + " failed (err=" + std::to_string(code) + "): " + std::strerror(code);
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string_view installed_program_name() { return "kiv"; }

std::expected<int, std::string> spawn_and_wait(const SpawnRequest& request) {
    std::vector<std::string> argv_text{request.program.native()};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = null_terminated(argv_text);

    std::vector<std::string> env_text;
    env_text.reserve(request.environment.size());
    for (const auto& [name, value] : request.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp = null_terminated(env_text);
    char** child_env = request.environment.empty() ? environ : envp.data();

    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(spawn_error("posix_spawn_file_actions_init", rc));
    }
    // Descriptors opened without O_CLOEXEC (by us or a library) must not reach the child: a
    // listening socket held open by the child would outlive the parent that gave it up.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(spawn_error("posix_spawn_file_actions_addclosefrom_np", rc));
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, nullptr, argv.data(), child_env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(spawn_error("posix_spawn", rc));

    // A SIGINT or SIGTERM sent to us alone (a service manager, kill) must reach the child, which
    // serves the agent now; we keep waiting and end with its status.
    pass_interrupts_to(static_cast<std::uint32_t>(pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            pass_interrupts_to(0);
            return std::unexpected(spawn_error("waitpid", errno));
        }
    }
    pass_interrupts_to(0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool join_job_without_breakaway() { return false; }

// Listed first and checked afterwards, so the listing's own descriptor is gone by then.
std::optional<std::vector<int>> open_descriptors() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        names.push_back(it->path().filename().native());
    }
    if (ec) return std::nullopt;
    std::vector<int> open;
    for (const auto& name : names) {
        if (std::filesystem::exists(std::filesystem::symlink_status("/proc/self/fd/" + name, ec))) {
            open.push_back(std::stoi(name));
        }
    }
    std::ranges::sort(open);
    return open;
}

}  // namespace vyr::platform
