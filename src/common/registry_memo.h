#pragma once
// A sender's memory of the registry rows it has read. Sends in a row to one agent skip the
// registry's open while neither of its files has moved since a settled look. A remembered row
// that went stale in a way the files did not show costs a message its direct path, never the
// message: the sender checks the port's owner before it connects and queues the message when the
// row does not hold.
#include <optional>
#include <string_view>

#include "common/census.h"
#include "common/kivery.h"
#include "common/registry.h"

namespace vyr::common {

/// The agent's row as `lookup_agent` would read it now.
std::optional<AgentRow> recall_agent(std::string_view id, const Path& kivery);

/// The next recall of the agent reads the registry again: its row has just failed a send.
void forget_agent(std::string_view id, const Path& kivery);

/// Every row of the registry as `registered_agents` would read them now. A command that asks
/// about several ids (the sender's, each recipient's) reads the registry once while neither of
/// its files moves.
std::expected<std::vector<RegistryRow>, Error> recall_registered_agents(const Path& kivery);

/// Whether the registry has a row for exactly this id, from the same memory.
bool registered_here(std::string_view id, const Path& kivery);

}  // namespace vyr::common
