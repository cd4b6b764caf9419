#include "common/registry.h"

#include <limits>

#include "common/perch.h"
#include "platform/process.h"

namespace vyr::common {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kAddressLookup = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kPidLookup = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kRowLookup = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kUnregisterAt = "DELETE FROM agents WHERE id = ?1 AND address = ?2";

// Runs a lookup keyed by the id and reads its first row; none for any problem.
template <typename Value>
std::optional<Value> lookup_column(std::string_view sql, std::string_view id, const Path& kivery,
                                   std::optional<Value> (*read)(const SqliteStatement&)) {
    auto db = open_registry(kivery);
    if (!db) return std::nullopt;
    auto statement = prepare(*db, sql);
    if (!statement || !bind_text(*statement, 1, id)) return std::nullopt;
    auto row = step(*statement);
    if (!row || !*row) return std::nullopt;
    return read(*statement);
}

std::optional<std::string> read_address(const SqliteStatement& row) { return column_text(row, 0); }

std::optional<std::uint32_t> read_pid_at(const SqliteStatement& row, int column) {
    const auto pid = column_int64(row, column);
    if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

std::optional<std::uint32_t> read_pid(const SqliteStatement& row) { return read_pid_at(row, 0); }

std::optional<AgentRow> read_agent_row(const SqliteStatement& row) {
    auto address = column_text(row, 0);
    if (!address) return std::nullopt;
    return AgentRow{std::move(*address), read_pid_at(row, 1)};
}

// An agent's start is worth more rounds of the busy time-out than one: hundreds of agents starting
// at once all write here.
constexpr std::chrono::seconds kRegisterPatience{30};

std::expected<void, Error> register_once(std::string_view id, std::string_view address, const Path& kivery) {
    auto db = open_registry(kivery);
    if (!db) return std::unexpected(db.error());
    const std::string started = local_timestamp();
    const std::string address_text(address);
    const std::uint32_t pid = platform::current_pid();

    auto statement = prepare(*db, kRegister);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_text(*statement, 1, id); !bound) return bound;
    if (auto bound = bind_text(*statement, 2, address_text); !bound) return bound;
    if (auto bound = bind_int64(*statement, 3, pid); !bound) return bound;
    if (auto bound = bind_text(*statement, 4, started); !bound) return bound;
    return run_to_end(*statement);
}

}  // namespace

Path registry_file(const Path& kivery) { return kivery / ".registry"; }

std::expected<SqliteDb, Error> open_registry(const Path& kivery) {
    auto db = open_database(registry_file(kivery));
    if (!db) return db;
    if (auto made = execute(*db, kCreateTable); !made) return std::unexpected(made.error());
    return db;
}

std::expected<void, Error> register_agent(std::string_view id, std::string_view address, const Path& kivery) {
    return patiently(kRegisterPatience, [&] { return register_once(id, address, kivery); });
}

std::optional<std::string> lookup_address(std::string_view id, const Path& kivery) {
    return lookup_column<std::string>(kAddressLookup, id, kivery, read_address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const Path& kivery) {
    return lookup_column<std::uint32_t>(kPidLookup, id, kivery, read_pid);
}

std::optional<AgentRow> lookup_agent(std::string_view id, const Path& kivery) {
    return lookup_column<AgentRow>(kRowLookup, id, kivery, read_agent_row);
}

std::expected<void, Error> unregister_agent(std::string_view id, const Path& kivery) {
    auto db = open_registry(kivery);
    if (!db) return std::unexpected(db.error());
    auto statement = prepare(*db, kUnregister);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_text(*statement, 1, id); !bound) return bound;
    return run_to_end(*statement);
}

std::expected<void, Error> unregister_agent_at(std::string_view id, std::string_view address, const Path& kivery) {
    auto db = open_registry(kivery);
    if (!db) return std::unexpected(db.error());
    auto statement = prepare(*db, kUnregisterAt);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_text(*statement, 1, id); !bound) return bound;
    if (auto bound = bind_text(*statement, 2, address); !bound) return bound;
    return run_to_end(*statement);
}

}  // namespace vyr::common
