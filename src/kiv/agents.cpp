#include "kiv/agents.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/agent_id.h"
#include "common/census.h"
#include "common/types.h"
#include "platform/files.h"
#include "platform/port_owner.h"
#include "platform/process.h"

namespace vyr::kiv {
namespace {

std::optional<std::uint16_t> port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    const auto digits = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return port;
}

// Whether the process owns the listening port; "cannot tell" (Wine) counts as listening while the
// pid is alive.
std::optional<bool> owns_port(std::uint32_t pid, std::uint16_t port) {
    return platform::owns_listening_port(pid, port);
}

std::optional<common::InfoJson> read_record(const common::Path& perch) {
    const auto text = platform::read_file(perch / "info.json");
    if (!text) return std::nullopt;
    return common::parse_info_record(*text);
}

std::optional<std::uint32_t> numeric_pid(const common::InfoJson& record) {
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid.value)) return *number;
    return std::nullopt;
}

// A record marked BUSY belongs to an agent whose host works on a delivered message, as long as its
// ready marker stays (every stop removes it) and the host process it recorded lives.
bool works_without_listening(const common::InfoJson& record, const common::Path& perch, bool registered) {
    if (const auto pid = numeric_pid(record)) return !registered && platform::process_alive(*pid);
    if (!common::entry_exists(perch / "ready")) return false;
    return !record.parent_pid || platform::process_alive(*record.parent_pid);
}

std::optional<std::int64_t> earliest(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return std::nullopt;
    return std::min_element(entries.begin(), entries.end(),
                            [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; })
        ->epoch;
}

std::optional<common::Path> existing_folder(std::string_view name) {
    const auto root = common::existing_home_root();
    if (!root) return std::nullopt;
    return *root / name;
}

AgentSummary summarise(const std::string& id, const std::optional<common::RegistryRow>& row,
                       const common::Path& kivery) {
    AgentSummary out;
    out.id = id;
    const common::Path perch = kivery / platform::path_from_utf8(id);
    const auto record = read_record(perch);
    bool registered_alive = false;
    std::optional<bool> owns;
    if (row && row->pid) {
        registered_alive = platform::process_alive(*row->pid);
        if (registered_alive) {
            const auto port = port_of(row->address);
            owns = port ? owns_port(*row->pid, *port) : std::optional<bool>(false);
        }
    }
    const bool working = record && works_without_listening(*record, perch, registered_alive);
    out.state = decide_agent_state(registered_alive, owns, working);
    if (row) {
        out.pid = row->pid;
        out.address = row->address;
    } else if (record) {
        out.pid = numeric_pid(*record);
    }
    if (record) {
        out.mode = record->mode;
        out.started = record->started;
    }
    const auto queued = common::count_queued_messages(id, kivery);
    if (queued) out.queued = *queued;
    const auto pulses = list_pulses_of(id);
    out.pulses = pulses.size();
    out.next_pulse = earliest(pulses);
    return out;
}

}  // namespace

std::string_view agent_state_name(AgentState state) {
    switch (state) {
        case AgentState::listening: return "listening";
        case AgentState::busy: return "busy";
        case AgentState::gone: return "gone";
    }
    return "gone";
}

AgentState decide_agent_state(bool registered_alive, std::optional<bool> owns_port, bool working) {
    if (registered_alive && owns_port.value_or(true)) return AgentState::listening;
    if (working) return AgentState::busy;
    return AgentState::gone;
}

std::vector<std::string> ids_in_folder(const common::Path& folder, std::string_view suffix, bool folders) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) != folders) continue;
        std::string name = platform::path_to_utf8(it->path().filename());
        if (!name.ends_with(suffix)) continue;
        name.resize(name.size() - suffix.size());
        if (!common::agent_id_problem(name)) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<PulseEntry> list_pulses_of(std::string_view id) {
    const auto pulses = existing_folder("pulses");
    if (!pulses) return {};
    return load_pulse_file(*pulses / platform::path_from_utf8(std::string(id) + ".json")).first;
}

std::vector<AgentPulses> list_all_pulses() {
    const auto pulses = existing_folder("pulses");
    if (!pulses) return {};
    std::vector<AgentPulses> out;
    for (auto& id : ids_in_folder(*pulses, ".json", false)) {
        auto entries = list_pulses_of(id);
        if (!entries.empty()) out.push_back(AgentPulses{std::move(id), std::move(entries)});
    }
    return out;
}

std::vector<AgentSummary> list_agents() {
    const auto kivery = existing_folder("kivery");
    if (!kivery || !common::entry_exists(*kivery)) return {};
    std::map<std::string, std::optional<common::RegistryRow>> agents;
    for (auto& id : ids_in_folder(*kivery, "", true)) agents.emplace(std::move(id), std::nullopt);
    if (auto rows = common::registered_agents(*kivery)) {
        for (auto& row : *rows) {
            if (common::agent_id_problem(row.id)) continue;
            const std::string id = row.id;
            agents[id] = std::move(row);
        }
    }
    std::vector<AgentSummary> out;
    for (const auto& [id, row] : agents) out.push_back(summarise(id, row, *kivery));
    return out;
}

}  // namespace vyr::kiv
