#pragma once
// Facts about processes: this one, and others by id.
#include <cstdint>

namespace vyr::platform {

/// The current process id.
std::uint32_t current_pid();

/// Ends this process at once, as another process killing it would: no handler, no flush.
[[noreturn]] void kill_self();

}  // namespace vyr::platform

namespace vyr::platform {

/// True while the process runs: it can be opened for a query (POSIX: kill(pid, 0), EPERM counts
/// alive) and has not exited. One that has exited but is not reaped yet (a zombie, or on Windows a
/// process whose handles are still open) counts as ended.
bool process_alive(std::uint32_t pid);

}  // namespace vyr::platform

#include <optional>
#include <string>
#include <unordered_map>

namespace vyr::platform {

/// One process of a snapshot: its parent's id (0 for none) and its executable's file name.
struct ProcessEntry {
    std::uint32_t parent;
    std::string name;
};

/// Every process of the system by id, as one snapshot saw it.
using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

/// A snapshot of the process table; none when the table cannot be read. Processes that end
/// while it is taken may be missing.
std::optional<ProcessTable> process_snapshot();

/// The process and its ancestors, parent after parent, at most `generations` of them: what a walk
/// up from `pid` reads, without the rest of the table (on Linux each process costs two reads, and
/// an agent starting among hundreds of others would read them all). Ends at an unknown process,
/// at parent 0 and at a pid seen already. Windows lists processes only all at once: there it is
/// the whole snapshot. None when no snapshot can be had there; empty when `pid` cannot be read.
std::optional<ProcessTable> process_lineage(std::uint32_t pid, int generations);

}  // namespace vyr::platform
