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

#include <string>

#include "platform/proc_text.h"

namespace vyr::platform {

namespace {

// A process that has exited but whose parent has not reaped it yet still answers kill(pid, 0);
// /proc shows it in state Z. Where /proc cannot be read the process counts as alive.
bool exited_unreaped(std::uint32_t pid) {
    const auto stat = native::read_proc_text(("/proc/" + std::to_string(pid) + "/stat").c_str());
    if (!stat) return false;
    const std::size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 1] == ' ' &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

}  // namespace

bool process_alive(std::uint32_t pid) {
    // pid 0 and values that wrap to negative would address process groups, not one process.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    return !exited_unreaped(pid);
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

// None for a process that has ended (or ends while it is read).
std::optional<ProcessEntry> read_process_entry(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = native::read_proc_text((dir + "/stat").c_str());
    if (!stat) return std::nullopt;
    const auto parent = parent_from_stat(*stat);
    if (!parent) return std::nullopt;
    std::string name = native::read_proc_text((dir + "/comm").c_str()).value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return ProcessEntry{*parent, lossy_utf8(name)};
}

}  // namespace

std::optional<ProcessTable> process_snapshot() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    ProcessTable table;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = pid_from_name(entry->d_name);
        if (!pid) continue;
        // A process that ends between the listing and these reads is left out.
        if (auto read = read_process_entry(*pid)) table[*pid] = std::move(*read);
    }
    ::closedir(proc);
    return table;
}

std::optional<ProcessTable> process_lineage(std::uint32_t pid, int generations) {
    ProcessTable table;
    for (int i = 0; i < generations && pid != 0 && !table.contains(pid); ++i) {
        auto entry = read_process_entry(pid);
        if (!entry) break;
        const std::uint32_t parent = entry->parent;
        table.emplace(pid, std::move(*entry));
        pid = parent;
    }
    return table;
}

}  // namespace vyr::platform
