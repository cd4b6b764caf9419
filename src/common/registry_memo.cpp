#include "common/registry_memo.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/database_look.h"

namespace vyr::common {
namespace {

// Metadata alone is trusted this long: a file system that hides a write costs at most a send
// or two on a stale row.
constexpr std::chrono::milliseconds kRegistryRecheck{5000};

// A sender talks to a handful of agents; the oldest memory makes room.
constexpr std::size_t kRememberedRows = 32;

struct RememberedRow {
    Path kivery;
    std::string id;
    DatabaseLook look;  // taken just before the row was read
    AgentRow row;
};

std::mutex memo_mutex;
std::vector<RememberedRow> memo;

// The last listing of all rows, and the look taken just before it.
struct RememberedListing {
    Path kivery;
    DatabaseLook look;
    std::vector<RegistryRow> rows;
};
std::optional<RememberedListing> listing;

// The caller holds memo_mutex.
bool listing_holds(const Path& kivery, const DatabaseLook& now) {
    return listing && listing->kivery == kivery && look_still_holds(listing->look, now, kRegistryRecheck);
}

auto find_row(const Path& kivery, std::string_view id) {
    return std::ranges::find_if(memo, [&](const RememberedRow& r) { return r.id == id && r.kivery == kivery; });
}

// The caller holds memo_mutex.
void erase_row(const Path& kivery, std::string_view id) {
    if (const auto found = find_row(kivery, id); found != memo.end()) memo.erase(found);
}

std::optional<AgentRow> remembered(std::string_view id, const Path& kivery, const DatabaseLook& now) {
    std::lock_guard lock(memo_mutex);
    const auto found = find_row(kivery, id);
    if (found == memo.end()) return std::nullopt;
    if (!look_still_holds(found->look, now, kRegistryRecheck)) {
        memo.erase(found);
        return std::nullopt;
    }
    return found->row;
}

// The agent's row in the last listing of all rows, while the files still show that listing as
// current: the inner none when the listing has no such row, the outer none when there is no
// listing to ask. A send checks whether the recipient is known before it looks up its row, so
// one read of the registry serves both.
std::optional<std::optional<AgentRow>> listed_row(std::string_view id, const Path& kivery, const DatabaseLook& now) {
    std::lock_guard lock(memo_mutex);
    if (!listing_holds(kivery, now)) return std::nullopt;
    const auto found = std::ranges::find_if(listing->rows, [&](const RegistryRow& row) { return row.id == id; });
    if (found == listing->rows.end()) return std::optional<AgentRow>{};
    return std::optional<AgentRow>{AgentRow{found->address, found->pid}};
}

void remember(std::string_view id, const Path& kivery, const DatabaseLook& before, const AgentRow& row) {
    std::lock_guard lock(memo_mutex);
    erase_row(kivery, id);
    if (memo.size() >= kRememberedRows) memo.erase(memo.begin());
    memo.push_back(RememberedRow{kivery, std::string(id), before, row});
}

}  // namespace

std::optional<AgentRow> recall_agent(std::string_view id, const Path& kivery) {
    const auto look = look_at_database(database_files(registry_file(kivery)));
    if (auto row = remembered(id, kivery, look)) return row;
    if (auto listed = listed_row(id, kivery, look)) return *listed;
    auto row = lookup_agent(id, kivery);
    // A file time too close to the look may hide a write in the same tick: such a read is used
    // once and not remembered.
    if (row && look_is_settled(look)) remember(id, kivery, look, *row);
    return row;
}

void forget_agent(std::string_view id, const Path& kivery) {
    std::lock_guard lock(memo_mutex);
    erase_row(kivery, id);
    if (listing && listing->kivery == kivery) listing.reset();
}

std::expected<std::vector<RegistryRow>, Error> recall_registered_agents(const Path& kivery) {
    const auto look = look_at_database(database_files(registry_file(kivery)));
    {
        std::lock_guard lock(memo_mutex);
        if (listing_holds(kivery, look)) return listing->rows;
    }
    auto rows = registered_agents(kivery);
    std::lock_guard lock(memo_mutex);
    if (rows && look_is_settled(look)) listing = RememberedListing{kivery, look, *rows};
    return rows;
}

bool registered_here(std::string_view id, const Path& kivery) {
    const auto rows = recall_registered_agents(kivery);
    return rows && std::ranges::any_of(*rows, [&](const RegistryRow& row) { return row.id == id; });
}

}  // namespace vyr::common
