// kiv pulse add | list | cancel: an agent's timed pulses, with times as people write and read them.
// Pulses carry no id of their own in the file, so a pulse's number is its place among the agent's
// pending pulses in due order (earlier in the file first among equal due times).
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "cli.h"
#include "common/agent_id.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/human_time.h"
#include "common/wake.h"
#include "kiv/agents.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "table.h"

namespace vyr::kiv::cli {
namespace {

// Ten years of 365.25 days: anything further is a slip of the unit, not a plan.
constexpr std::int64_t kLongestIn = 3653LL * 86400;

struct PulseOptions {
    std::string id;
    std::string message;
    std::optional<std::string> in;
    std::optional<std::string> at;
    std::optional<std::string> list_id;  // an empty id given is refused, not taken for "every agent"
    std::optional<std::string> due;
    std::optional<std::string> cancel_message;
    std::optional<std::string> number;
    bool all = false;
    bool json = false;
    bool new_agent = false;
};

/// A pending pulse with its number among its agent's pulses.
struct NumberedPulse {
    std::string agent;
    std::size_t number = 0;
    PulseEntry entry;
};

std::vector<NumberedPulse> numbered(std::string_view agent, const std::vector<PulseEntry>& entries) {
    std::vector<NumberedPulse> out;
    for (const auto& entry : entries) out.push_back(NumberedPulse{std::string(agent), 0, entry});
    std::stable_sort(out.begin(), out.end(),
                     [](const NumberedPulse& a, const NumberedPulse& b) { return a.entry.epoch < b.entry.epoch; });
    for (std::size_t i = 0; i < out.size(); ++i) out[i].number = i + 1;
    return out;
}

nlohmann::ordered_json pulse_json(const NumberedPulse& pulse) {
    // Number 0: a pulse that fired (or was cancelled) before it could be read back has none.
    nlohmann::ordered_json out{{"agent", pulse.agent},
                               {"number", pulse.number > 0 ? nlohmann::ordered_json(pulse.number)
                                                           : nlohmann::ordered_json(nullptr)}};
    put_time(out, "due", pulse.entry.epoch);
    out["message"] = pulse.entry.message;
    // A number of the agent's that no other pulse of it ever had or gets (none when written by hand).
    out["serial"] = pulse.entry.serial ? nlohmann::ordered_json(*pulse.entry.serial) : nlohmann::ordered_json(nullptr);
    // Keys of the previous release, kept for one more.
    out["id"] = pulse.agent;
    out["epoch"] = pulse.entry.epoch;
    out["due"] = common::local_iso_time(pulse.entry.epoch);
    return out;
}

std::string seconds_text(std::int64_t seconds) {
    const std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
    return magnitude >= 86400 && magnitude % 86400 == 0 ? std::to_string(magnitude / 86400) + "d"
                                                        : common::short_duration(magnitude);
}

// The due second of --in (from now, at most ten years ahead; negative files an overdue pulse) or --at.
std::int64_t due_second(const PulseOptions& o, std::int64_t now) {
    if (o.in) {
        const auto seconds = common::parse_duration(*o.in);
        if (!seconds) {
            throw UsageProblem{"kiv: --in must be a duration such as 90, 90s, 5m or 1h30m, not \"" +
                               common::shown_id(*o.in) + "\""};
        }
        if (*seconds > kLongestIn) {
            throw UsageProblem{"kiv: --in " + common::shown_id(*o.in) + " is more than 10 years away (at most " +
                               seconds_text(kLongestIn) + "); use --at for a date that far"};
        }
        const auto due = common::checked_sum(now, *seconds);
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

// The number the pulse just added got: the pending pulse equal to it, serial included, so a twin
// that another writer added at the same moment has a number of its own.
std::optional<NumberedPulse> find_added(std::string_view id, const PulseEntry& entry) {
    std::optional<NumberedPulse> found;
    for (auto& pulse : numbered(id, list_pulses_of(id))) {
        if (pulse.entry == entry) found = std::move(pulse);
    }
    return found;
}

int pulse_add(const PulseOptions& o) {
    const std::string id = agent_id_argument(o.id);
    // The pulse file is UTF-8 JSON: bytes that are not UTF-8 cannot be written into it.
    if (!platform::is_valid_utf8(o.message)) throw UsageProblem{"kiv: the pulse message is not valid UTF-8"};
    const std::int64_t now = now_secs();
    const std::int64_t due = due_second(o, now);
    if (const auto refused = unseen_agent_refusal(id, o.new_agent)) {
        std::cerr << *refused << "\n";
        return 1;
    }
    const auto added = add_pulse(id, due, o.message);
    if (!added) {
        if (refused_as_unparsable(pulse_file_path(id), added.error())) return 1;
        std::cerr << "kiv: cannot add pulse to " << platform::path_to_utf8(pulse_file_path(id)) << ": "
                  << added.error().message << "\n";
        return 1;
    }
    const PulseEntry& entry = *added;
    // A loop with a long interval would see the new pulse only at its next turn; this starts it now.
    (void)common::wake_agent(id);
    // A past --at is most likely a date typed wrong; an --in below zero asks for an overdue pulse.
    if (o.at && entry.epoch < now) {
        std::cerr << "kiv: --at is " << common::relative_time(entry.epoch, now) << "; it will fire at once\n";
    }
    const auto pulse = find_added(id, entry).value_or(NumberedPulse{id, 0, entry});
    if (o.json) return write_json(pulse_json(pulse));
    const std::string number = pulse.number > 0 ? " #" + std::to_string(pulse.number) : "";
    return write_out("added pulse" + number + " of " + id + ", due " + common::local_iso_time(entry.epoch) + " (" +
                     due_text(entry.epoch, now) + ")\n")
               ? 0
               : 1;
}

// The pulses of the agents listed: every agent that has a pulse file, or the one asked for. A file
// that does not parse is named on standard error and makes the status 1; the others still list.
std::vector<NumberedPulse> read_listed_pulses(const PulseOptions& o, bool& unparsable) {
    std::vector<std::string> ids;
    const auto root = common::existing_home_root();  // listing creates nothing, not even the home
    const Path folder = root ? *root / "pulses" : Path();
    if (o.list_id) {
        ids.push_back(agent_id_argument(*o.list_id));
    } else if (root) {
        ids = ids_in_folder(folder, ".json", false);
    }
    std::vector<NumberedPulse> pulses;
    if (!root) return pulses;
    for (auto& id : ids) {
        const Path path = folder / platform::path_from_utf8(id + ".json");
        auto read = read_pulse_file(path);
        if (read.problem && refused_as_unparsable(path, *read.problem)) unparsable = true;
        if (read.not_pulses > 0) std::cerr << "kiv: " << not_pulses_text(path, read.not_pulses) << "\n";
        for (auto& pulse : numbered(id, read.entries)) pulses.push_back(std::move(pulse));
    }
    std::stable_sort(pulses.begin(), pulses.end(), [](const NumberedPulse& a, const NumberedPulse& b) {
        return a.entry.epoch < b.entry.epoch;
    });
    return pulses;
}

int pulse_list(const PulseOptions& o) {
    bool unparsable = false;
    const auto pulses = read_listed_pulses(o, unparsable);
    const int status = unparsable ? 1 : 0;
    if (o.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& pulse : pulses) list.push_back(pulse_json(pulse));
        return write_json(list) == 0 ? status : 1;
    }
    const std::int64_t now = now_secs();
    const bool colour = colour_wanted(platform::StdStream::out);
    std::vector<std::vector<Cell>> rows;
    for (const auto& pulse : pulses) {
        rows.push_back({Cell{one_line(pulse.agent)}, Cell{"#" + std::to_string(pulse.number)},
                        Cell{common::local_iso_time(pulse.entry.epoch)},
                        Cell{due_text(pulse.entry.epoch, now), pulse.entry.epoch < now ? Tint::red : Tint::none},
                        Cell{one_line(pulse.entry.message)}});
    }
    return write_out(render_table({"AGENT", "#", "DUE", "WHEN", "MESSAGE"}, rows, colour)) ? status : 1;
}

// "#3" (or 3 given to --number): a pulse's number as pulse list shows it.
std::optional<std::size_t> parse_number(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t value = std::stoul(std::string(text));
    return value == 0 ? std::nullopt : std::optional<std::size_t>(value);
}

/// What pulse cancel removes: every given filter must hold (the due time or number, the text).
struct CancelFilter {
    std::optional<std::int64_t> due;
    std::optional<std::size_t> number;
    std::optional<std::string> message;
    bool all = false;
};

CancelFilter cancel_filter(const PulseOptions& o) {
    const std::string needs =
        "kiv: pulse cancel needs <due>, #N (quoted: a shell takes an unquoted # for a comment), --number N, "
        "--message TEXT, or --all";
    CancelFilter filter;
    filter.all = o.all;
    filter.message = o.cancel_message;
    if (o.number) {
        filter.number = parse_number(*o.number);
        if (!filter.number) {
            throw UsageProblem{"kiv: --number must be a pulse number as pulse list shows it, such as 3, not \"" +
                               common::shown_id(*o.number) + "\""};
        }
    }
    if (o.due && o.due->starts_with('#')) {
        if (filter.number) throw UsageProblem{"kiv: give the pulse number once, as #N or --number N"};
        filter.number = parse_number(*o.due);
        if (!filter.number) {
            throw UsageProblem{"kiv: a pulse number is # and a whole number from 1, as pulse list shows it, not \"" +
                               common::shown_id(*o.due) + "\""};
        }
    } else if (o.due) {
        filter.due = common::parse_point_in_time(*o.due);
        if (!filter.due) {
            throw UsageProblem{"kiv: the due time must be a Unix second, a time such as 2026-12-17T09:00, or a "
                               "pulse number such as #3, not \"" + common::shown_id(*o.due) + "\""};
        }
    }
    const bool narrowed = filter.due || filter.number || filter.message;
    if (filter.all && narrowed) throw UsageProblem{"kiv: pulse cancel --all takes no other filter"};
    if (!filter.all && !narrowed) throw UsageProblem{needs};
    return filter;
}

int report_cancel(const std::string& id, const std::vector<NumberedPulse>& removed, bool json) {
    if (json) {
        nlohmann::ordered_json out{{"agent", id}, {"removed", removed.size()}};
        out["pulses"] = nlohmann::ordered_json::array();
        for (const auto& pulse : removed) out["pulses"].push_back(pulse_json(pulse));
        return write_json(out);
    }
    return write_out("removed " + std::to_string(removed.size()) + (removed.size() == 1 ? " pulse\n" : " pulses\n"))
               ? 0
               : 1;
}

int pulse_cancel(const PulseOptions& o) {
    const std::string id = agent_id_argument(o.id);
    const CancelFilter filter = cancel_filter(o);
    // The numbers as a listing made now shows them; the pulse a number names is then removed by
    // what it is, so a pulse that another writer added or fired meanwhile never takes its place.
    // An agent without a pulse file has nothing to cancel, and asking creates nothing, not even the home.
    const auto root = common::existing_home_root();
    const Path file = root ? *root / "pulses" / platform::path_from_utf8(id + ".json") : Path();
    const bool stored = root && common::entry_exists(file);
    const auto before = stored ? read_pulse_file(file) : PulseFileRead{};
    if (before.problem && refused_as_unparsable(file, *before.problem)) return 1;
    const auto listed = numbered(id, before.entries);
    std::optional<PulseEntry> chosen;
    if (filter.number) {
        if (*filter.number > listed.size()) {
            std::cerr << "kiv: " << id << " has no pulse #" << *filter.number << " (" << listed.size()
                      << (listed.size() == 1 ? " pending pulse" : " pending pulses") << "); nothing removed\n";
            return 1;
        }
        chosen = listed[*filter.number - 1].entry;
    }
    std::vector<PulseEntry> taken;
    const auto matches = [&](const PulseEntry& e) {
        if (chosen && (e != *chosen || !taken.empty())) return false;
        if (filter.due && e.epoch != *filter.due) return false;
        if (filter.message && e.message != *filter.message) return false;
        taken.push_back(e);
        return true;
    };
    const auto removed = stored ? remove_pulses(id, matches) : std::expected<std::size_t, Error>(0);
    if (!removed) {
        if (refused_as_unparsable(file, removed.error())) return 1;
        std::cerr << "kiv: cannot cancel pulses of " << id << ": " << removed.error().message << "\n";
        return 1;
    }
    if (*removed == 0) {
        std::cerr << "kiv: no pending pulse of " << id << " matched; nothing removed\n";
        return 1;
    }
    (void)common::wake_agent(id);
    // Each removed pulse with the number it had in the listing the filter was read against.
    std::vector<NumberedPulse> report;
    std::vector<bool> used(listed.size(), false);
    for (const auto& entry : taken) {
        NumberedPulse shown{id, 0, entry};
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (!used[i] && listed[i].entry == entry) {
                used[i] = true;
                shown.number = listed[i].number;
                break;
            }
        }
        report.push_back(std::move(shown));
    }
    return report_cancel(id, report, o.json);
}

}  // namespace

void add_pulse_commands(CLI::App& app, Action& action) {
    auto o = std::make_shared<PulseOptions>();
    auto* pulse = app.add_subcommand("pulse", "schedule, list and cancel timed pulses (an agent waking itself)");
    pulse->require_subcommand(1);
    set_examples(*pulse,
                 "  kiv pulse add alpha --in 25m \"stand up and stretch\"\n"
                 "  kiv pulse list\n"
                 "  kiv pulse cancel alpha '#2'\n");

    auto* add = pulse->add_subcommand("add", "add one pulse; prints its number and when it falls due");
    add->add_option("id", o->id, "the agent to wake")->required()->type_name("ID");
    auto* in = add->add_option("--in", o->in,
                               "due after this long: 90 or 90s, 5m, 1h30m, 2d; at most 10 years "
                               "(below zero: already overdue)")
                   ->type_name("DURATION");
    auto* at = add->add_option("--at", o->at,
                               "due at this time: 2026-12-17T09:00 (local), with an offset such as +01:00 or Z, "
                               "or a Unix second; a time already past is warned about and fires at once")
                   ->type_name("TIME");
    in->excludes(at);
    add->add_option("message", o->message, "the text the agent receives when the pulse fires")->required();
    add_new_agent_flag(*add, o->new_agent);
    add->add_flag("--json", o->json,
                  "print the pulse as one JSON object: agent, number, due_at (Unix second), due_time (ISO 8601), "
                  "message, serial (a number of the agent's that no other pulse of it ever gets); id, epoch and due "
                  "repeat agent, due_at and due_time for scripts of the last release");
    set_examples(*add,
                 "  kiv pulse add alpha --in 1h30m \"check the build\"\n"
                 "  kiv pulse add alpha --at 2026-12-17T09:00 \"morning review\"\n"
                 "  kiv pulse add alpha --at \"2026-12-17 09:00:00+01:00\" \"call with Berlin\"\n");
    add->callback([&action, o] {
        if (!o->in && !o->at) throw CLI::RequiredError("--in or --at");
        action = [o] { return pulse_add(*o); };
    });

    auto* list = pulse->add_subcommand(
        "list", "list pending pulses in due order: number (#N, per agent), due time, how far away, text");
    list->add_option("id", o->list_id, "only this agent's pulses (every agent's when left out)")->type_name("ID");
    list->add_flag("--json", o->json,
                   "one JSON array of {agent, number, due_at, due_time, message, serial}; id, epoch and due repeat agent, "
                   "due_at and due_time for scripts of the last release");
    set_examples(*list,
                 "  kiv pulse list\n"
                 "  kiv pulse list alpha\n"
                 "  kiv pulse list --json\n");
    list->callback([&action, o] { action = [o] { return pulse_list(*o); }; });

    auto* cancel = pulse->add_subcommand(
        "cancel", "remove pending pulses that match every filter given; prints how many (none matched: exit 1)");
    cancel->add_option("id", o->id, "the agent whose pulses to remove")->required()->type_name("ID");
    cancel->add_option("due", o->due,
                       "a due time as pulse list shows it (or a Unix second), or one pulse's number such as '#3'")
        ->type_name("DUE|#N");
    cancel->add_option("-n,--number", o->number, "remove exactly the pulse with this number in pulse list")
        ->type_name("N");
    cancel->add_option("--message", o->cancel_message, "only pulses with exactly this text")->type_name("TEXT");
    cancel->add_flag("--all", o->all, "remove every pending pulse of the agent");
    cancel->add_flag("--json", o->json,
                     "print one JSON object: agent, removed (how many) and pulses (each as pulse list --json)");
    set_examples(*cancel,
                 "  kiv pulse cancel alpha '#3'\n"
                 "  kiv pulse cancel alpha 2026-12-17T09:00:00+00:00 --message \"check the build\"\n"
                 "  kiv pulse cancel alpha --all\n");
    cancel->callback([&action, o] { action = [o] { return pulse_cancel(*o); }; });
}

}  // namespace vyr::kiv::cli
