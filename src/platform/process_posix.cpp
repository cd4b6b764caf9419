#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

namespace vyr::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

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

#include <dirent.h>
#include <fcntl.h>

#include <charconv>

#include "platform/proc_text.h"
#include "platform/unicode.h"

namespace vyr::platform {
namespace {

// "pid (comm) state ppid ...": comm may itself hold spaces and parentheses, so the fields
// are counted from the last ')'.
std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    std::uint32_t parent = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return parent;
}

std::optional<std::uint32_t> pid_from_name(const char* name) {
    const std::string_view text(name);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<ProcessTable> process_snapshot() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    ProcessTable table;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = pid_from_name(entry->d_name);
        if (!pid) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        // A process that ends between the listing and these reads is left out.
        const auto stat = native::read_proc_text((dir + "/stat").c_str());
        if (!stat) continue;
        const auto parent = parent_from_stat(*stat);
        if (!parent) continue;
        std::string name = native::read_proc_text((dir + "/comm").c_str()).value_or("");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        table[*pid] = ProcessEntry{*parent, lossy_utf8(name)};
    }
    ::closedir(proc);
    return table;
}

}  // namespace vyr::platform
