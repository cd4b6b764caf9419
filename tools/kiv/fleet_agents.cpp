// kiv agents --fleet: every node's agents as this home's bridge last read the fleet roster.
#include <iostream>

#include "cli.h"
#include "table.h"
#include "common/clock.h"
#include "common/kivery.h"
#include "fleet/fleet_store.h"
#include "platform/files.h"

namespace vyr::kiv::cli {
namespace {

std::string render_roster(const std::vector<fleet::RosterEntry>& entries) {
    std::vector<std::vector<Cell>> rows;
    for (const auto& e : entries) {
        rows.push_back({{e.node}, {one_line(e.id)}, {e.listening ? "listening" : "not listening"},
                        {e.pid ? std::to_string(e.pid) : "-"}, {e.started.empty() ? "-" : one_line(e.started)},
                        {common::local_iso_time(e.last_seen)}});
    }
    return render_table({"NODE", "ID", "STATE", "PID", "STARTED", "LAST SEEN"}, rows, false);
}

nlohmann::ordered_json roster_json(const std::vector<fleet::RosterEntry>& entries) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        list.push_back({{"id", e.id},
                        {"node", e.node},
                        {"listening", e.listening},
                        {"pid", e.pid ? nlohmann::ordered_json(e.pid) : nlohmann::ordered_json(nullptr)},
                        {"started", e.started.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.started)},
                        {"last_seen", e.last_seen}});
    }
    return list;
}

}  // namespace

int list_fleet_agents(bool json) {
    const common::Path kivery = common::home_root() / "kivery";
    if (!fleet::fleet_joined(kivery)) {
        std::cerr << "kiv: this home has not joined a fleet; run kiv bridge with VYR_FLEET set\n";
        return 1;
    }
    auto entries = fleet::read_roster(kivery);
    if (!entries) {
        std::cerr << "kiv: cannot read " << platform::path_to_utf8(fleet::fleet_file(kivery)) << ": "
                  << entries.error().message << "\n";
        return 1;
    }
    return json ? write_json(roster_json(*entries)) : (write_out(render_roster(*entries)) ? 0 : 1);
}

}  // namespace vyr::kiv::cli
