/*
 * Looks up the home root and reads the registry and the spools for listings. Both queries take the
 * same path: open the table if it exists, prepare, step, and hand any database error back to the
 * caller. An open that succeeds but yields no database means there is nothing stored, which gives
 * an empty list or a zero count instead of an error.
 */
#include "common/census.h"

#include <filesystem>

#include <sqlite3.h>

#include <limits>

#include "common/clock.h"
#include "common/registry.h"
#include "common/sqlite_db.h"
#include "platform/files.h"

namespace vyr::common {
namespace {

constexpr std::string_view kRegistryRows = "SELECT id, address, pid, started FROM agents ORDER BY id";
// A ttl of zero or less never expires. Otherwise the last second still counts: created at 1000
// with a ttl of 60, a message is counted at 1060 and no longer at 1061.
constexpr std::string_view kQueuedCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> value) {
    // The range is checked before the cast, which would otherwise wrap -1 to 4294967295.
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<Path> existing_home_root() {
    const Path root = resolve_home_root();
    std::error_code ec;
    const auto status = std::filesystem::status(root, ec);
    // Tested before ec, because a missing path may set ec too and would then end in the fatal
    // stop.
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    // A home that is there but cannot be looked into must not read as an empty one.
    if (ec) fatal_stop("Failed to read VYR_HOME directory", ec.message());
    return root;
}

std::expected<std::vector<RegistryRow>, Error> registered_agents(const Path& kivery) {
    auto db = open_existing_table(registry_file(kivery), "agents");
    if (!db) return std::unexpected(db.error());
    std::vector<RegistryRow> rows;
    if (!*db) return rows;
    auto statement = prepare(**db, kRegistryRows);
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
        auto more = step(*statement);
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        auto id = column_text(*statement, 0);
        if (!id) continue;  // another writer's row without a usable key names no agent
        // Only the id is required: a missing address or start time becomes empty text, and an
        // unusable pid becomes none.
        rows.push_back(RegistryRow{std::move(*id), column_text(*statement, 1).value_or(""),
                                   as_pid(column_int64(*statement, 2)), column_text(*statement, 3).value_or("")});
    }
}

std::expected<std::int64_t, Error> count_queued_messages(std::string_view id, const Path& kivery) {
    auto db = open_existing_table(kivery / platform::path_from_utf8(id) / "spool.db", "messages");
    if (!db) return std::unexpected(db.error());
    if (!*db) return 0;
    auto statement = prepare(**db, kQueuedCount);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_int64(*statement, 1, unix_seconds_now()); !bound) return std::unexpected(bound.error());
    auto row = step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    if (auto count = column_int64(*statement, 0)) return *count;
    // A count that cannot be read as an integer is reported as an error, so it cannot pass for an
    // empty queue.
    return std::unexpected(column_type_error(*statement, 0, "integer"));
}

}  // namespace vyr::common
