// kiv agents: the roster of the home, for a person (aligned columns), a script (--json) or a
// shell loop (-q).
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/human_time.h"
#include "kiv/agents.h"
#include "kiv/new_alarm.h"
#include "platform/env.h"
#include "platform/files.h"
#include "table.h"

namespace vyr::kiv::cli {
namespace {

// Registers the agents subcommand and runs it. Parsing only fills a shared AgentsOptions and
// stores an action; list does the work when that action is run. For this home it checks the
// options, takes one snapshot from list_agents, sorts and filters it, and then writes JSON, bare
// ids or a table. Warnings and the home's name go to standard error, so standard output holds
// nothing but the result. The words below mix live states with ways of ending, and the message in
// require_states and the help text repeat them, so a new word belongs in all three.
constexpr std::string_view kStates[] = {"listening", "busy", "gone", "stopped", "signed-off", "crashed"};

struct AgentsOptions {
    std::vector<std::string> ids;
    std::vector<std::string> states;
    bool json = false;
    bool quiet = false;
    bool long_form = false;
    bool fleet = false;
};

// The state as the table shows it: a gone agent by how it ended, when that can be told.
std::string shown_state(const AgentSummary& agent) {
    // A gone agent with no recorded end falls through to the plain state name.
    if (agent.state == AgentState::gone && agent.ended) return std::string(agent_end_name(*agent.ended));
    return std::string(agent_state_name(agent.state));
}

Tint state_tint(const AgentSummary& agent) {
    switch (agent.state) {
        case AgentState::listening: return Tint::green;
        case AgentState::busy: return Tint::yellow;
        // Comparing an empty optional with a value gives false, so a gone agent whose end is
        // unknown is dim, not red.
        case AgentState::gone: return agent.ended == AgentEnd::crashed ? Tint::red : Tint::dim;
    }
    return Tint::none;
}

std::string or_dash(const std::optional<std::string>& value) { return value ? one_line(*value) : "-"; }

// The working folder when the record names one, else the project names it keeps.
std::string project_text(const AgentSummary& agent) {
    if (agent.project) return one_line(*agent.project);
    std::string names;
    // The comma goes before every name but the first: "a" and "b" give "a,b".
    for (const auto& name : agent.projects) names += (names.empty() ? "" : ",") + one_line(name);
    return names.empty() ? "-" : names;
}

// The titles must keep the order and number in which cells pushes its values: twelve columns in
// the long form, nine in the short one.
std::vector<std::string> header(bool long_form) {
    if (long_form) {
        return {"ID", "STATE", "PID", "ADDRESS", "MODE", "STARTED", "LAST ACTIVE", "QUEUED", "PULSES", "NEXT PULSE",
                "SESSION", "PROJECT"};
    }
    return {"ID", "STATE", "PID", "STARTED", "LAST ACTIVE", "QUEUED", "PULSES", "NEXT PULSE", "PROJECT"};
}

// The caller passes now in, so every row of one table is measured against the same moment.
std::vector<Cell> cells(const AgentSummary& agent, bool long_form, std::int64_t now) {
    std::vector<Cell> row{Cell{one_line(agent.id)}, Cell{shown_state(agent), state_tint(agent)},
                          Cell{agent.pid ? std::to_string(*agent.pid) : "-"}};
    if (long_form) {
        row.push_back(Cell{or_dash(agent.address)});
        row.push_back(Cell{or_dash(agent.mode)});
    }
    // A start time that does not read as a timestamp is shown as it was stored.
    row.push_back(Cell{agent.started_at ? ago(agent.started_at, now) : or_dash(agent.started)});
    row.push_back(Cell{ago(agent.last_active_at, now)});
    // An unreadable count shows as a plain "?", since value_or(0) keeps it from being bold. A
    // count of 0 is plain too, and 3 is bold.
    row.push_back(Cell{agent.queued ? std::to_string(*agent.queued) : "?", agent.queued.value_or(0) > 0 ? Tint::bold
                                                                                                      : Tint::none});
    row.push_back(Cell{std::to_string(agent.pulses)});
    // Red means strictly overdue: a pulse due at second 100 turns red when now is 101, not at 100
    // itself.
    row.push_back(Cell{agent.next_pulse ? due_text(*agent.next_pulse, now) : "-",
                       agent.next_pulse && *agent.next_pulse < now ? Tint::red : Tint::none});
    if (long_form) row.push_back(Cell{or_dash(agent.session_id)});
    row.push_back(Cell{project_text(agent)});
    return row;
}

// Keeps the key in the object with a null value, so a script finds the same keys for each agent.
// Both branches are wrapped because the conditional operator needs one common type.
template <typename Value>
nlohmann::ordered_json or_null(const std::optional<Value>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json agent_json(const AgentSummary& agent) {
    // ordered_json keeps keys in the order they are added, so the order of these statements is the
    // order a reader sees.
    nlohmann::ordered_json out{{"agent", agent.id},
                               {"state", agent_state_name(agent.state)},
                               {"ended", agent.ended ? nlohmann::ordered_json(agent_end_name(*agent.ended))
                                                     : nlohmann::ordered_json(nullptr)},
                               {"pid", or_null(agent.pid)},
                               {"address", or_null(agent.address)},
                               {"mode", or_null(agent.mode)}};
    put_time(out, "started", agent.started_at);
    put_time(out, "last_active", agent.last_active_at);
    out["queued"] = or_null(agent.queued);
    out["pulses"] = agent.pulses;
    put_time(out, "next_pulse", agent.next_pulse);
    out["session_id"] = or_null(agent.session_id);
    out["project"] = or_null(agent.project);
    out["projects"] = agent.projects;
    // Keys of the previous release, kept for one more: the id, the stored start text, the next
    // pulse as a Unix second and as local time.
    out["id"] = agent.id;
    out["started"] = or_null(agent.started);
    out["next_pulse"] = or_null(agent.next_pulse);
    out["next_pulse_local"] = agent.next_pulse ? nlohmann::ordered_json(common::local_iso_time(*agent.next_pulse))
                                               : nlohmann::ordered_json(nullptr);
    return out;
}

// An agent can match by its state or by its end: one that crashed is found by "gone" as well as by
// "crashed", though the table shows only "crashed". With no states given, every agent passes.
bool state_matches(const AgentSummary& agent, const std::vector<std::string>& states) {
    if (states.empty()) return true;
    return std::any_of(states.begin(), states.end(), [&](const std::string& wanted) {
        return wanted == agent_state_name(agent.state) || (agent.ended && wanted == agent_end_name(*agent.ended));
    });
}

// The match is exact, so "Busy" is refused. The first unknown word throws.
void require_states(const std::vector<std::string>& states) {
    for (const auto& state : states) {
        if (std::find(std::begin(kStates), std::end(kStates), state) == std::end(kStates)) {
            throw UsageProblem{"kiv: --state must be listening, busy, gone, stopped, signed-off or crashed, not \"" +
                               one_line(state) + "\""};
        }
    }
}

// Says on standard error which home is read when VYR_HOME, not the default, chose it.
void name_the_home() {
    const auto chosen = platform::env_text("VYR_HOME");
    if (!chosen || chosen->empty()) return;  // an empty VYR_HOME leaves the default home
    const auto existing = common::existing_home_root();
    std::error_code ec;
    const Path root = existing ? *existing : common::resolve_home_root();
    // The error_code overload reports failure through ec instead of throwing; the root is then
    // printed as it was found.
    const Path shown = std::filesystem::absolute(root, ec);
    std::cerr << "kiv: home " << platform::path_to_utf8(ec ? root : shown) << " (from VYR_HOME"
              << (existing ? ")" : "; it does not exist yet)") << "\n";
}

int list(const AgentsOptions& o) {
    // Checked before the fleet branch, so the two flags are refused together there as well.
    if (o.json && o.quiet) throw UsageProblem{"kiv: --json and -q ask for two different outputs; give one of them"};
    if (o.fleet) return list_fleet_agents(o.json);
    // Runs before the agents are listed, so a mistyped state ends the command without reading the
    // roster.
    require_states(o.states);
    std::vector<std::string> wanted;
    for (const auto& id : o.ids) wanted.push_back(agent_id_argument(id));
    auto agents = list_agents();
    // Sorting before the outputs branch gives all three forms the same order.
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentSummary& a, const AgentSummary& b) { return natural_less(a.id, b.id); });
    if (const auto problem = registry_problem()) {
        std::cerr << "kiv: warning: cannot read the agent registry " << one_line(*problem)
                  << "; agents that listen show as busy\n";
    }
    int status = 0;
    // Ids are looked up in the whole roster, before the state filter. A known agent in another
    // state is therefore left out silently with status 0, while an unknown id sets status 1 and
    // the remaining agents are still printed. The guard matters: with no ids given, the erase
    // below would drop every agent.
    if (!wanted.empty()) {
        for (const auto& id : wanted) {
            if (std::none_of(agents.begin(), agents.end(), [&](const AgentSummary& a) { return a.id == id; })) {
                std::cerr << "kiv: no agent " << one_line(id) << " in this home\n";
                status = 1;
            }
        }
        std::erase_if(agents, [&](const AgentSummary& a) {
            return std::find(wanted.begin(), wanted.end(), a.id) == wanted.end();
        });
    }
    std::erase_if(agents, [&](const AgentSummary& a) { return !state_matches(a, o.states); });
    if (o.json) {
        // Starts as an explicit array so that no matches print as [], where a default-constructed
        // value would print as null.
        auto out = nlohmann::ordered_json::array();
        for (const auto& agent : agents) out.push_back(agent_json(agent));
        // write_json signals success with 0, whereas write_out below is true on success. A failed
        // write gives 1 whatever the status was.
        return write_json(out) == 0 ? status : 1;
    }
    if (o.quiet) {
        std::string out;
        for (const auto& agent : agents) out += agent.id + "\n";
        return write_out(out) ? status : 1;
    }
    // Reached only for the table; the JSON and quiet forms have returned by now.
    name_the_home();
    const std::int64_t now = now_secs();
    std::vector<std::vector<Cell>> rows;
    for (const auto& agent : agents) rows.push_back(cells(agent, o.long_form, now));
    return write_out(render_table(header(o.long_form), rows, colour_wanted(platform::StdStream::out))) ? status : 1;
}

}  // namespace

void add_agents_command(CLI::App& app, Action& action) {
    // Shared because the parser writes into these fields after this function has returned, and the
    // stored action reads them later still. Each lambda holds its own copy of the pointer.
    auto o = std::make_shared<AgentsOptions>();
    auto* command = app.add_subcommand(
        "agents", "the roster: every agent of the home, what it does, what waits for it; reads only");
    command->add_option("id", o->ids, "only these agents (each must be known to the home)")->type_name("ID...");
    // With the comma delimiter, "busy,gone" arrives as two words. They are checked in
    // require_states, not by the parser.
    command->add_option("--state", o->states,
                        "only agents in these states: listening, busy, gone (any of the next three), stopped, "
                        "signed-off, crashed; repeat it or separate with commas")
        ->delimiter(',')
        ->type_name("STATE");
    command->add_flag("-q,--quiet", o->quiet, "print only the ids, one per line");
    command->add_flag("-l,--long", o->long_form, "add the ADDRESS, MODE and SESSION columns");
    command->add_flag("--json", o->json,
                      "one JSON array of objects: agent, state, ended, pid, address, mode, started_at/_time, "
                      "last_active_at/_time, queued, pulses, next_pulse_at/_time, session_id, project, projects; id, started "
                      "(the stored text), next_pulse and next_pulse_local repeat the last release's keys");
    command->add_flag("--fleet", o->fleet, "every node's agents, from the roster this home's bridge keeps");
    command->footer(
        "\nColumns:\n"
        "  STATE        listening (its loop waits for messages), busy (its host works on a delivery),\n"
        "               or for an agent that is gone, how it ended: stopped (kiv stop, Ctrl-C),\n"
        "               signed-off (the host signed it off), crashed (its process vanished without\n"
        "               cleaning up), gone (it never ran here: it only has mail)\n"
        "  STARTED      when its loop started; LAST ACTIVE: the latest change in its folder\n"
        "               (a start, a delivery, mail queued for it)\n"
        "  QUEUED       messages waiting for it (?: its spool cannot be read)\n"
        "  NEXT PULSE   when its earliest pending pulse falls due\n"
        "  PROJECT      the folder its host runs in, else the project names its record keeps\n"
        "  SESSION      (with -l) the host session's id\n"
        "The home is named on standard error when VYR_HOME chose it.\n"
        "\nExamples:\n"
        "  kiv agents\n"
        "  kiv agents alpha beta -l\n"
        "  kiv agents --state crashed -q | xargs -n1 kiv peek\n"
        "  kiv agents --json\n");
    // Captures action by reference, so the caller's object must outlive parsing. The inner lambda
    // takes only the options pointer and can be run after the parser is done.
    command->callback([&action, o] { action = [o] { return list(*o); }; });
}

}  // namespace vyr::kiv::cli
