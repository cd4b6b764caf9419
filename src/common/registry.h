#pragma once
// Which agents listen right now and where: kivery/.registry, one row per agent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/sqlite_db.h"

namespace vyr::common {

/// kivery/.registry, the registry's database file.
Path registry_file(const Path& kivery);

/// Opens kivery/.registry (created when missing, the folder never) with its agents table.
std::expected<SqliteDb, Error> open_registry(const Path& kivery);

/// Writes or replaces the agent's row with the address ("127.0.0.1:<port>"), this process's id
/// and the local timestamp. The kivery folder is not created here.
std::expected<void, Error> register_agent(std::string_view id, std::string_view address, const Path& kivery);

std::optional<std::string> lookup_address(std::string_view id, const Path& kivery);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const Path& kivery);

/// An agent's row as one read sees it: its address, and its process id when the stored value is one.
struct AgentRow {
    std::string address;
    std::optional<std::uint32_t> pid;
};

/// Both columns in one open of the registry, for a sender that needs them together.
std::optional<AgentRow> lookup_agent(std::string_view id, const Path& kivery);

/// Removes the agent's row; an id without a row is a success.
std::expected<void, Error> unregister_agent(std::string_view id, const Path& kivery);

/// Removes the agent's row only while it still names the address, so a stale row found by one
/// process never takes away the row a new listener of the agent has just written.
std::expected<void, Error> unregister_agent_at(std::string_view id, std::string_view address, const Path& kivery);

}  // namespace vyr::common
