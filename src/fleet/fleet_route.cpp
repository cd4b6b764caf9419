#include "fleet/fleet_route.h"

#include <algorithm>

#include "common/agent_id.h"
#include "common/registry.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"
#include "platform/files.h"

namespace vyr::fleet {
namespace {

bool known_here(const std::string& id, const common::Path& kivery) {
    if (common::lookup_address(id, kivery)) return true;
    return common::entry_exists(kivery / platform::path_from_utf8(id));
}

FleetRoute local(const std::string& id) { return FleetRoute{FleetRoute::Kind::local, id, {}, {}}; }

}  // namespace

FleetRoute route_address(const std::string& address, const common::Path& kivery) {
    if (!fleet_joined(kivery) || known_here(address, kivery)) return local(address);
    const std::string here = stored_node(kivery).value_or("");
    if (auto split = split_node_address(address); split && !node_name_problem(split->node) &&
                                                  !common::agent_id_problem(split->id)) {
        if (split->node == here) return local(split->id);
        return FleetRoute{FleetRoute::Kind::remote, split->id, split->node, {}};
    }
    std::vector<std::string> nodes = roster_nodes_for(kivery, address);
    std::erase(nodes, here);
    if (nodes.size() == 1) return FleetRoute{FleetRoute::Kind::remote, address, nodes.front(), {}};
    if (nodes.empty()) return FleetRoute{FleetRoute::Kind::held, address, {}, {}};
    FleetRoute ambiguous{FleetRoute::Kind::ambiguous, address, {}, {}};
    for (const auto& node : nodes) ambiguous.choices.push_back(fleet_sender(address, node));
    return ambiguous;
}

}  // namespace vyr::fleet
