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

// Runs a lookup keyed by the id on an open registry and reads its first row; none for no row or a
// value of the wrong kind. `ran` says whether the query could run at all (it cannot without the table).
template <typename Value>
std::optional<Value> query_row(const SqliteDb& db, std::string_view sql, std::string_view id,
                               std::optional<Value> (*read)(const SqliteStatement&), bool& ran) {
    auto statement = prepare(db, sql);
    if (!statement || !bind_text(*statement, 1, id)) return std::nullopt;
    ran = true;
    auto row = step(*statement);
    if (!row || !*row) return std::nullopt;
    return read(*statement);
}

// A lookup is on the path of every send: a registry that is there is read as it is, without the
// pragmas and the table statement of a full open, which cost a short-lived sender more than the
// query. One that is not there yet, or has no table, is made as any opener makes it. Any problem
// reads as no row.
template <typename Value>
std::optional<Value> lookup_column(std::string_view sql, std::string_view id, const Path& kivery,
                                   std::optional<Value> (*read)(const SqliteStatement&)) {
    bool ran = false;
    if (auto db = open_existing_database(registry_file(kivery)); db && *db) {
        auto value = query_row(**db, sql, id, read, ran);
        if (ran) return value;
    }
    auto db = open_registry(kivery);
    if (!db) return std::nullopt;
    return query_row(*db, sql, id, read, ran);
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
