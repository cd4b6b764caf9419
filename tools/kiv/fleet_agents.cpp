// kiv agents --fleet: every node's agents as this home's bridge last read the fleet roster.
#include <iostream>

#include "cli.h"
#include "table.h"
#include "common/clock.h"
#include "common/human_time.h"
#include "common/kivery.h"
#include "fleet/fleet_store.h"
#include "kiv/agents.h"
#include "kiv/start_time.h"
#include "platform/files.h"

namespace vyr::kiv::cli {
namespace {

// When the agent started, as seconds since the epoch: sent by its node; from an older node only
// its start as text, which names its offset only when it is PST or PDT (a PT start, written in
// another zone, is no instant this machine can tell).
std::optional<std::int64_t> started_at(const fleet::RosterEntry& e) {
    if (e.started_at > 0) return e.started_at;
    return parse_local_timestamp(e.started, std::nullopt);
}

// As kiv agents names a state: an agent that is not listening has no loop running.
std::string state_of(const fleet::RosterEntry& e) { return e.listening ? "listening" : "gone"; }

std::string render_roster(const std::vector<fleet::RosterEntry>& entries) {
    const std::int64_t now = common::unix_seconds_now();
    std::vector<std::vector<Cell>> rows;
    for (const auto& e : entries) {
        rows.push_back({{e.node}, {one_line(e.id)}, {state_of(e)}, {e.pid ? std::to_string(e.pid) : "-"},
                        {ago(started_at(e), now)}, {ago(e.last_seen, now)}});
    }
    return render_table({"NODE", "ID", "STATE", "PID", "STARTED", "LAST SEEN"}, rows, false);
}

// The keys of kiv agents --json for what the roster knows, the node, and the keys of the previous
// release kept for one more.
nlohmann::ordered_json roster_json(const std::vector<fleet::RosterEntry>& entries) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json out{{"agent", e.id},
                                   {"node", e.node},
                                   {"state", state_of(e)},
                                   {"pid", e.pid ? nlohmann::ordered_json(e.pid) : nlohmann::ordered_json(nullptr)}};
        put_time(out, "started", started_at(e));
        put_time(out, "last_seen", e.last_seen);
        out["id"] = e.id;
        out["listening"] = e.listening;
        out["started"] = e.started.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.started);
        out["last_seen"] = e.last_seen;
        list.push_back(std::move(out));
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
