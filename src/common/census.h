#pragma once
// Read-only views of an agent home for listings: they only read the stores and never create
// a folder, a database, a table or a row, so looking at a home leaves it exactly as it was.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "common/kivery.h"

namespace vyr::common {

/// The home root the environment names (VYR_HOME, else LOCALAPPDATA, else USERPROFILE), or none
/// when nothing exists there. Creates nothing; an environment naming no root is a fatal stop as in
/// home_root, and so is a root that exists but cannot be looked at ("Failed to read VYR_HOME directory").
std::optional<Path> existing_home_root();

/// One row of the registry as stored; a pid outside the unsigned 32-bit range reads as none.
struct RegistryRow {
    std::string id;
    std::string address;
    std::optional<std::uint32_t> pid;
    std::string started;
};

/// Every row of kivery/.registry, oldest id first; empty when the file or its table does not exist.
std::expected<std::vector<RegistryRow>, Error> registered_agents(const Path& kivery);

/// Queued messages of kivery/<id>/spool.db that a take would still hand out: not delivered and
/// not expired, deferred ones included. 0 when the file or its table does not exist.
std::expected<std::int64_t, Error> count_queued_messages(std::string_view id, const Path& kivery);

}  // namespace vyr::common
