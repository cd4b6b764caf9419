// An id this home has never seen, given to a command that would make it an agent (send, pulse
// add): a typo must not quietly become an agent that waits for mail nobody reads. Such an id is
// refused with the nearest known id when one is close, and otherwise only goes ahead when the
// person says the agent will start later.
#include "cli.h"
#include "common/census.h"
#include "common/home_lookup.h"
#include "common/kivery.h"
#include "common/text.h"
#include "fleet/fleet_route.h"
#include "fleet/fleet_store.h"
#include "kiv/agents.h"

namespace vyr::kiv::cli {
namespace {

// Short ids differ from each other by one letter anyway (w1, w2): only longer ones may be two
// edits away and still count as a slip.
std::size_t slip_limit(std::string_view id) { return id.size() >= 5 ? 2 : 1; }

std::optional<std::string> nearest_known(std::string_view id) {
    const std::string lowered = common::to_lowercase(id);
    std::optional<std::string> best;
    std::size_t best_distance = slip_limit(id) + 1;
    for (auto& known : known_agent_ids()) {
        const std::size_t d = edit_distance(lowered, common::to_lowercase(known));
        if (d < best_distance) {
            best_distance = d;
            best = std::move(known);
        }
    }
    return best;
}

// A home in a fleet knows the ids its roster places on other nodes, and an address id@node
// names its node on purpose: the fleet's own rules decide about those.
bool fleet_knows(std::string_view id) {
    // Only looks: a refusal must not make the home's folders.
    const auto root = common::existing_home_root();
    if (!root || !common::entry_exists(*root / "kivery")) return false;
    const common::Path kivery = *root / "kivery";
    if (!fleet::fleet_joined(kivery)) return false;
    // An address that names its node is never held: the send's own routing says whether that node
    // is one the fleet knows.
    if (fleet::node_address(id)) return true;
    return fleet::route_address(std::string(id), kivery).kind != fleet::FleetRoute::Kind::held;
}

}  // namespace

std::vector<std::string> known_agent_ids() {
    std::vector<std::string> ids;
    for (auto& agent : list_agents()) ids.push_back(std::move(agent.id));
    return ids;
}

void add_new_agent_flag(CLI::App& command, bool& new_agent) {
    command.add_flag(std::string(kNewAgentFlag), new_agent,
                     "the agent is new: it has never run in this home and will start later (without it, an id "
                     "the home does not know is refused, so that a typo never becomes an agent)");
}

std::optional<std::string> unseen_agent_refusal(std::string_view id, bool new_agent) {
    if (new_agent || common::agent_stored_here(id) || fleet_knows(id)) return std::nullopt;
    const std::string flag(kNewAgentFlag);
    if (const auto near = nearest_known(id)) {
        return "kiv: no agent " + one_line(std::string(id)) + " in this home; did you mean " + one_line(*near) +
               "? (for a new agent that will start later, add " + flag + ")";
    }
    return "kiv: no agent " + one_line(std::string(id)) + " in this home (kiv agents lists them); for a new agent "
           "that will start later, add " + flag;
}

}  // namespace vyr::kiv::cli
