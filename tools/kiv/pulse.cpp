// kiv pulse add | list | cancel: an agent's timed pulses, with times as people write them.
#include <iostream>
#include <memory>
#include <optional>

#include "cli.h"
#include "common/agent_id.h"
#include "common/clock.h"
#include "common/human_time.h"
#include "common/census.h"
#include "common/wake.h"
#include "kiv/agents.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"

namespace vyr::kiv::cli {
namespace {

struct PulseOptions {
    std::string id;
    std::string message;
    std::optional<std::string> in;
    std::optional<std::string> at;
    std::optional<std::string> list_id;  // an empty id given is refused, not taken for "every agent"
    std::optional<std::string> due;
    std::optional<std::string> cancel_message;
    bool all = false;
    bool json = false;
};

std::string pulse_line(const PulseEntry& entry) {
    return std::to_string(entry.epoch) + "\t" + common::local_iso_time(entry.epoch) + "\t" + one_line(entry.message) +
           "\n";
}

nlohmann::ordered_json pulse_json(std::string_view id, const PulseEntry& entry) {
    return {{"id", id}, {"epoch", entry.epoch}, {"due", common::local_iso_time(entry.epoch)}, {"message", entry.message}};
}

// The due second of --in (from now, overflow refused; negative files an overdue pulse) or --at.
std::int64_t due_second(const PulseOptions& o) {
    if (o.in) {
        const auto seconds = common::parse_duration(*o.in);
        if (!seconds) {
            throw UsageProblem{"kiv: --in must be a duration such as 90, 90s, 5m or 1h30m, not \"" +
                               common::shown_id(*o.in) + "\""};
        }
        const auto due = common::checked_sum(now_secs(), *seconds);
        if (!due) throw UsageProblem{"kiv: --in " + *o.in + " puts the due time beyond the last Unix second"};
        return *due;
    }
    const auto due = common::parse_point_in_time(*o.at);
    if (!due) {
        throw UsageProblem{"kiv: --at must be a Unix second or a time such as 2026-12-17T09:00 or "
                           "\"2026-12-17 09:00:00+01:00\", not \"" + common::shown_id(*o.at) + "\""};
    }
    return *due;
}

// The one line for a pulse file that does not parse; nobody rewrites such a file.
bool refused_as_unparsable(const Path& path, const Error& error) {
    if (error.code != kPulseFileUnparsable) return false;
    std::cerr << "kiv: " << unparsable_pulse_file_text(path, error) << "\n";
    return true;
}

int pulse_add(const PulseOptions& o) {
    const std::string id = agent_id_argument(o.id);
    const PulseEntry entry{o.message, due_second(o)};
    if (auto added = add_pulse(id, entry.epoch, entry.message); !added) {
        if (refused_as_unparsable(pulse_file_path(id), added.error())) return 1;
        std::cerr << "kiv: cannot add pulse to " << platform::path_to_utf8(pulse_file_path(id)) << ": "
                  << added.error().message << "\n";
        return 1;
    }
    // A loop with a long interval would see the new pulse only at its next turn; this starts it now.
    (void)common::wake_agent(id);
    return write_out(pulse_line(entry)) ? 0 : 1;
}

// The pulses of the agents listed: every agent that has a pulse file, or the one asked for. A file
// that does not parse is named on standard error and makes the status 1; the others still list.
std::vector<AgentPulses> read_listed_pulses(const PulseOptions& o, bool& unparsable) {
    std::vector<std::string> ids;
    const auto root = common::existing_home_root();  // listing creates nothing, not even the home
    const Path folder = root ? *root / "pulses" : Path();
    if (o.list_id) {
        ids.push_back(agent_id_argument(*o.list_id));
    } else if (root) {
        ids = ids_in_folder(folder, ".json", false);
    }
    std::vector<AgentPulses> agents;
    if (!root) return agents;
    for (auto& id : ids) {
        const Path path = folder / platform::path_from_utf8(id + ".json");
        auto read = read_pulse_file(path);
        if (read.problem && refused_as_unparsable(path, *read.problem)) unparsable = true;
        if (!read.entries.empty() || o.list_id) agents.push_back(AgentPulses{std::move(id), std::move(read.entries)});
    }
    return agents;
}

int pulse_list(const PulseOptions& o) {
    bool unparsable = false;
    const auto agents = read_listed_pulses(o, unparsable);
    const int status = unparsable ? 1 : 0;
    if (o.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& agent : agents) {
            for (const auto& entry : agent.pulses) list.push_back(pulse_json(agent.id, entry));
        }
        return write_json(list) == 0 ? status : 1;
    }
    std::string out;
    for (const auto& agent : agents) {
        for (const auto& entry : agent.pulses) out += (o.list_id ? "" : agent.id + "\t") + pulse_line(entry);
    }
    return write_out(out) ? status : 1;
}

std::function<bool(const PulseEntry&)> cancel_matcher(const PulseOptions& o) {
    const int chosen = (o.due ? 1 : 0) + (o.cancel_message ? 1 : 0) + (o.all ? 1 : 0);
    if (chosen != 1) throw UsageProblem{"kiv: pulse cancel needs exactly one of <due>, --message TEXT or --all"};
    if (o.all) return [](const PulseEntry&) { return true; };
    if (o.cancel_message) return [text = *o.cancel_message](const PulseEntry& e) { return e.message == text; };
    const auto due = common::parse_point_in_time(*o.due);
    if (!due) {
        throw UsageProblem{"kiv: the due time must be a Unix second or a time such as 2026-12-17T09:00, not \"" +
                           common::shown_id(*o.due) + "\""};
    }
    return [epoch = *due](const PulseEntry& e) { return e.epoch == epoch; };
}

int pulse_cancel(const PulseOptions& o) {
    const std::string id = agent_id_argument(o.id);
    const auto matches = cancel_matcher(o);
    const auto removed = remove_pulses(id, matches);
    if (!removed) {
        if (refused_as_unparsable(pulse_file_path(id), removed.error())) return 1;
        std::cerr << "kiv: cannot cancel pulses of " << id << ": " << removed.error().message << "\n";
        return 1;
    }
    if (*removed == 0) {
        std::cerr << "kiv: no pending pulse of " << id << " matched; nothing removed\n";
        return 1;
    }
    (void)common::wake_agent(id);
    return write_out("removed " + std::to_string(*removed) + (*removed == 1 ? " pulse\n" : " pulses\n")) ? 0 : 1;
}

}  // namespace

void add_pulse_commands(CLI::App& app, Action& action) {
    auto o = std::make_shared<PulseOptions>();
    auto* pulse = app.add_subcommand("pulse", "schedule, list and cancel timed pulses");
    pulse->require_subcommand(1);
    set_examples(*pulse,
                 "  kiv pulse add alpha --in 25m \"stand up and stretch\"\n"
                 "  kiv pulse list\n"
                 "  kiv pulse cancel alpha --all\n");

    auto* add = pulse->add_subcommand("add", "add one pulse; prints the due time it stored");
    add->add_option("id", o->id, "agent id")->required();
    auto* in = add->add_option("--in", o->in, "due after this duration: 90, 90s, 5m, 1h30m, 2d (negative: overdue)");
    auto* at = add->add_option("--at", o->at, "due at this Unix second or ISO 8601 time (local unless an offset is given)");
    in->excludes(at);
    add->add_option("message", o->message, "the pulse text")->required();
    set_examples(*add,
                 "  kiv pulse add alpha --in 1h30m \"check the build\"\n"
                 "  kiv pulse add alpha --at 2026-12-17T09:00 \"morning review\"\n"
                 "  kiv pulse add alpha --at \"2026-12-17 09:00:00+01:00\" \"call with Berlin\"\n");
    add->callback([&action, o] {
        if (!o->in && !o->at) throw CLI::RequiredError("--in or --at");
        action = [o] { return pulse_add(*o); };
    });

    auto* list = pulse->add_subcommand("list", "list pending pulses: one agent's, or every agent's with the id first");
    list->add_option("id", o->list_id, "agent id (all agents when left out)");
    list->add_flag("--json", o->json, "one JSON array of {id, epoch, due, message}");
    set_examples(*list,
                 "  kiv pulse list\n"
                 "  kiv pulse list alpha\n"
                 "  kiv pulse list --json\n");
    list->callback([&action, o] { action = [o] { return pulse_list(*o); }; });

    auto* cancel = pulse->add_subcommand("cancel", "remove matching pending pulses; prints how many (none: exit 1)");
    cancel->add_option("id", o->id, "agent id")->required();
    cancel->add_option("due", o->due, "the due time of the pulses to remove, as pulse list shows it");
    cancel->add_option("--message", o->cancel_message, "remove the pulses with exactly this text");
    cancel->add_flag("--all", o->all, "remove every pending pulse of the agent");
    set_examples(*cancel,
                 "  kiv pulse cancel alpha 1797498000\n"
                 "  kiv pulse cancel alpha --message \"check the build\"\n"
                 "  kiv pulse cancel alpha --all\n");
    cancel->callback([&action, o] { action = [o] { return pulse_cancel(*o); }; });
}

}  // namespace vyr::kiv::cli
