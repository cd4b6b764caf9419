#include "fleet/fleet_route.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/agent_id.h"
#include "common/registry_memo.h"
#include "common/text.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"
#include "platform/files.h"

namespace vyr::fleet {

bool agent_known_here(const std::string& id, const common::Path& kivery) {
    if (common::entry_exists(kivery / platform::path_from_utf8(id))) return true;
    return common::registered_here(id, kivery);
}

std::optional<NodeAddress> node_address(std::string_view address) {
    auto split = split_node_address(address);
    if (!split || node_name_problem(split->node) || common::agent_id_problem(split->id)) return std::nullopt;
    return split;
}

namespace {

FleetRoute local(const std::string& id) { return FleetRoute{FleetRoute::Kind::local, id, {}, {}}; }

// The roster's spelling of a node name written in another letter case; none for a node it does not know.
std::optional<std::string> known_node(const std::set<std::string>& nodes, const std::string& node) {
    if (nodes.contains(node)) return node;
    for (const auto& known : nodes) {
        if (common::equal_ignoring_ascii_case(known, node)) return known;
    }
    return std::nullopt;
}

// The entries that name the id exactly, else those that name it in another letter case, as a
// local id written in another case finds the stored one.
std::vector<RosterEntry> entries_named(std::vector<RosterEntry> entries, const std::string& id) {
    if (std::ranges::any_of(entries, [&](const RosterEntry& e) { return e.id == id; })) {
        std::erase_if(entries, [&](const RosterEntry& e) { return e.id != id; });
    }
    return entries;
}

std::expected<FleetRoute, Error> to_node(const std::string& id, const std::string& node, const common::SqliteDb& fleet) {
    auto named = roster_entries_for(fleet, id);
    if (!named) return std::unexpected(named.error());
    std::vector<RosterEntry> entries = entries_named(std::move(*named), id);
    std::erase_if(entries, [&](const RosterEntry& e) { return e.node != node; });
    return FleetRoute{FleetRoute::Kind::remote, entries.size() == 1 ? entries.front().id : id, node, {}};
}

// Reads of the fleet file that a busy writer held up are tried again; a send waits that long too.
constexpr std::chrono::seconds kReadPatience{30};

}  // namespace

FleetRoute route_address(const std::string& address, const common::Path& kivery, bool hold_unknown_node) {
    if (!fleet_joined(kivery) || agent_known_here(address, kivery)) return local(address);
    auto fleet = open_fleet_store(kivery);
    if (fleet) {
        auto route = common::patiently(kReadPatience, [&] { return route_fleet_address(address, *fleet, hold_unknown_node); });
        if (route) return std::move(*route);
    }
    return FleetRoute{FleetRoute::Kind::held, address, {}, {}};
}

std::expected<FleetRoute, Error> route_fleet_address(const std::string& address, const common::SqliteDb& fleet,
                                                     bool hold_unknown_node) {
    auto stored = read_meta(fleet, "node");
    if (!stored) return std::unexpected(stored.error());
    const std::string here = stored->value_or("");
    if (auto split = node_address(address)) {
        if (common::equal_ignoring_ascii_case(split->node, here)) return local(split->id);
        auto nodes = roster_nodes(fleet);
        if (!nodes) return std::unexpected(nodes.error());
        if (!here.empty()) nodes->insert(here);
        if (const auto node = known_node(*nodes, split->node)) return to_node(split->id, *node, fleet);
        // A home that has seen no other node yet cannot tell a typo from a node still starting.
        const bool fleet_seen = std::ranges::any_of(*nodes, [&](const std::string& n) { return n != here; });
        if (hold_unknown_node || !fleet_seen) return FleetRoute{FleetRoute::Kind::remote, split->id, split->node, {}};
        FleetRoute unknown{FleetRoute::Kind::unknown_node, split->id, split->node, {}};
        unknown.choices.assign(nodes->begin(), nodes->end());
        return unknown;
    }
    auto named = roster_entries_for(fleet, address);
    if (!named) return std::unexpected(named.error());
    std::vector<RosterEntry> entries = entries_named(std::move(*named), address);
    std::erase_if(entries, [&](const RosterEntry& e) { return e.node == here; });
    // Of several copies of an id, the one that listens is the one meant.
    if (entries.size() > 1 && std::ranges::count_if(entries, [](const RosterEntry& e) { return e.listening; }) == 1) {
        std::erase_if(entries, [](const RosterEntry& e) { return !e.listening; });
    }
    if (entries.size() == 1) return FleetRoute{FleetRoute::Kind::remote, entries.front().id, entries.front().node, {}};
    if (entries.empty()) return FleetRoute{FleetRoute::Kind::held, address, {}, {}};
    FleetRoute ambiguous{FleetRoute::Kind::ambiguous, address, {}, {}};
    for (const auto& entry : entries) ambiguous.choices.push_back(fleet_sender(entry.id, entry.node));
    return ambiguous;
}

}  // namespace vyr::fleet
