#include "common/host_process.h"

#include <unordered_set>

#include "common/text.h"

namespace vyr::common {
namespace {

constexpr int kMaxGenerations = 10;

bool looks_like_host(const platform::ProcessEntry& entry) {
    return to_lowercase(entry.name).find("claude") != std::string::npos;
}

}  // namespace

std::optional<std::uint32_t> find_host_pid_in(const platform::ProcessTable& table, std::uint32_t self) {
    std::optional<std::uint32_t> fallback;
    // Pids are reused, so parent links can form loops or point at unrelated newer processes.
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t cursor = self;
    for (int step = 0; step < kMaxGenerations; ++step) {
        if (!visited.insert(cursor).second) break;
        const auto found = table.find(cursor);
        if (found == table.end()) break;
        const std::uint32_t parent = found->second.parent;
        if (parent == 0) break;
        if (!fallback) fallback = parent;
        if (const auto parent_entry = table.find(parent);
            parent_entry != table.end() && looks_like_host(parent_entry->second)) {
            return parent;
        }
        cursor = parent;
    }
    return fallback;
}

std::optional<std::uint32_t> find_host_pid() {
    // Each of the walk's steps looks at a process and its parent: one generation more than steps.
    const auto table = platform::process_lineage(platform::current_pid(), kMaxGenerations + 1);
    if (!table) return std::nullopt;
    return find_host_pid_in(*table, platform::current_pid());
}

}  // namespace vyr::common
