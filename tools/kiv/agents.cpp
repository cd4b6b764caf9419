// kiv agents: every agent of the home, for a person (aligned columns) or a script (--json).
#include <memory>

#include "cli.h"
#include "common/clock.h"
#include "kiv/agents.h"
#include "platform/unicode.h"

namespace vyr::kiv::cli {
namespace {

constexpr const char* kColumns[] = {"ID", "STATE", "PID", "ADDRESS", "MODE", "STARTED", "QUEUED", "PULSES", "NEXT PULSE"};

template <typename Value>
std::string or_dash(const std::optional<Value>& value) {
    if (!value) return "-";
    if constexpr (std::is_same_v<Value, std::string>) return one_line(*value);
    else return std::to_string(*value);
}

std::vector<std::string> cells(const AgentSummary& agent) {
    return {one_line(agent.id),
            std::string(agent_state_name(agent.state)),
            or_dash(agent.pid),
            or_dash(agent.address),
            or_dash(agent.mode),
            or_dash(agent.started),
            agent.queued ? std::to_string(*agent.queued) : "?",
            std::to_string(agent.pulses),
            agent.next_pulse ? common::local_iso_time(*agent.next_pulse) : "-"};
}

// Columns are as wide as their widest cell in code points, so ids in any script line up.
std::size_t width_of(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string render_table(const std::vector<AgentSummary>& agents) {
    std::vector<std::vector<std::string>> rows{{std::begin(kColumns), std::end(kColumns)}};
    for (const auto& agent : agents) rows.push_back(cells(agent));
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - width_of(row[i]) + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

template <typename Value>
nlohmann::ordered_json or_null(const std::optional<Value>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json agents_json(const std::vector<AgentSummary>& agents) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& agent : agents) {
        list.push_back({{"id", agent.id},
                        {"state", agent_state_name(agent.state)},
                        {"pid", or_null(agent.pid)},
                        {"address", or_null(agent.address)},
                        {"mode", or_null(agent.mode)},
                        {"started", or_null(agent.started)},
                        {"queued", or_null(agent.queued)},
                        {"pulses", agent.pulses},
                        {"next_pulse", or_null(agent.next_pulse)},
                        {"next_pulse_local", agent.next_pulse ? nlohmann::ordered_json(common::local_iso_time(*agent.next_pulse))
                                                              : nlohmann::ordered_json(nullptr)}});
    }
    return list;
}

}  // namespace

void add_agents_command(CLI::App& app, Action& action) {
    auto json = std::make_shared<bool>(false);
    auto fleet = std::make_shared<bool>(false);
    auto* command = app.add_subcommand("agents", "list every agent of the home: state, pid, queued messages, pulses");
    command->add_flag("--json", *json, "one JSON array of objects with stable keys");
    command->add_flag("--fleet", *fleet, "every node's agents, from the roster this home's bridge keeps");
    set_examples(*command,
                 "  kiv agents\n"
                 "  kiv agents --json\n");
    command->callback([&action, json, fleet] {
        action = [json, fleet] {
            if (*fleet) return list_fleet_agents(*json);
            const auto agents = list_agents();
            return *json ? write_json(agents_json(agents)) : (write_out(render_table(agents)) ? 0 : 1);
        };
    });
}

}  // namespace vyr::kiv::cli
