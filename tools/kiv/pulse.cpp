// kiv pulse add | list | cancel: an agent's timed pulses, with times as people write and read them.
// A pulse's number (#N) is the serial add_pulse gave it: the agent never gives it to another pulse,
// so a number keeps naming the same pulse while others fire or are cancelled (as atq/atrm job
// numbers do). A pulse without one (written by hand or by an older release) is cancelled by its
// due time, and --message when that is shared.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "cli.h"
#include "common/agent_id.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/due_input.h"
#include "common/home_lookup.h"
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
    std::vector<std::string> list_ids;  // none: every agent (an empty id given is refused)
    std::optional<std::string> due;
    std::optional<std::string> cancel_message;
    std::optional<std::string> number;
    bool all = false;
    bool json = false;
    bool new_agent = false;
};

/// A pending pulse of an agent.
struct NumberedPulse {
    std::string agent;
    PulseEntry entry;
};

// Due order; the file's order among pulses due at the same second.
std::vector<NumberedPulse> in_due_order(std::string_view agent, const std::vector<PulseEntry>& entries) {
    std::vector<NumberedPulse> out;
    for (const auto& entry : entries) out.push_back(NumberedPulse{std::string(agent), entry});
    std::stable_sort(out.begin(), out.end(),
                     [](const NumberedPulse& a, const NumberedPulse& b) { return a.entry.epoch < b.entry.epoch; });
    return out;
}

// "#7", or "-" for a pulse that has no number.
std::string number_cell(const PulseEntry& entry) { return entry.serial ? "#" + std::to_string(*entry.serial) : "-"; }

nlohmann::ordered_json pulse_json(const NumberedPulse& pulse) {
    // The number #N names; null for a pulse without one (written by hand or by an older release).
    nlohmann::ordered_json out{{"agent", pulse.agent},
                               {"number", pulse.entry.serial ? nlohmann::ordered_json(*pulse.entry.serial)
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
            throw UsageProblem{"kiv: --in must be a duration such as 90, 90s, 5m, 1h30m or 1w, not \"" +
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
    const auto due = common::read_due_time(*o.at, now);
    if (due) return *due;
    if (!due.error().malformed) throw UsageProblem{"kiv: --at " + common::shown_id(*o.at) + " " + due.error().why};
    throw UsageProblem{"kiv: --at must be a Unix second, a time such as 2026-12-17T09:00 or "
                       "\"2026-12-17 09:00:00+01:00\", a clock time such as 09:00 or \"tomorrow 09:00\", not \"" +
                       common::shown_id(*o.at) + "\""};
}

// "--in 5 min x": the shell split the duration, and its unit became the message.
void refuse_split_duration(const PulseOptions& o, const std::vector<std::string>& extras) {
    const bool bare_number = o.in && !o.in->empty() && o.in->find_first_not_of("-0123456789") == std::string::npos;
    if (!bare_number || !common::unit_seconds_of(o.message) || !common::parse_duration(*o.in)) return;
    if (extras.empty() && o.message.size() == 1) return;  // "--in 5 m": a message of one letter may be meant
    throw UsageProblem{"kiv: --in " + common::shown_id(*o.in) + " " + common::shown_id(o.message) +
                       ": a duration is one argument: quote it (--in '" + common::shown_id(*o.in) + " " +
                       common::shown_id(o.message) + "') or join it (--in " + common::shown_id(*o.in) +
                       common::shown_id(o.message) + ")"};
}

// The one line for a pulse file that does not parse; nobody rewrites such a file.
bool refused_as_unparsable(const Path& path, const Error& error) {
    if (error.code != kPulseFileUnparsable) return false;
    std::cerr << "kiv: " << unparsable_pulse_file_text(path, error) << "\n";
    return true;
}

// "added pulse #7 of alpha, due 2026-12-17T09:00:00+01:00 (in 2h)".
std::string added_line(std::string_view id, const PulseEntry& entry, std::int64_t now) {
    const std::string number = entry.serial ? " #" + std::to_string(*entry.serial) : "";
    return "added pulse" + number + " of " + std::string(id) + ", due " + common::local_iso_time(entry.epoch) + " (" +
           due_text(entry.epoch, now) + ")\n";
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
    if (o.json) return write_json(pulse_json(NumberedPulse{id, entry}));
    return write_out(added_line(id, entry, now)) ? 0 : 1;
}

// The ids to list: those asked for, each one this home knows (an unknown one is named on standard
// error and makes the status 1), or every agent with a pulse file.
std::vector<std::string> listed_ids(const PulseOptions& o, const std::optional<Path>& root, int& status) {
    if (o.list_ids.empty()) return root ? ids_in_folder(*root / "pulses", ".json", false) : std::vector<std::string>{};
    std::vector<std::string> ids;
    for (const auto& given : o.list_ids) ids.push_back(agent_id_argument(given));
    std::erase_if(ids, [&](const std::string& id) {
        if (root && common::agent_stored_here(id)) return false;
        std::cerr << no_such_agent_line(id) << '\n';
        status = 1;
        return true;
    });
    return ids;
}

// The pulses of the agents listed, in due order across them. A file that does not parse is named
// on standard error and makes the status 1; the others still list.
std::vector<NumberedPulse> read_listed_pulses(const PulseOptions& o, int& status) {
    const auto root = common::existing_home_root();  // listing creates nothing, not even the home
    std::vector<NumberedPulse> pulses;
    for (const auto& id : listed_ids(o, root, status)) {
        const Path path = *root / "pulses" / platform::path_from_utf8(id + ".json");
        auto read = read_pulse_file(path);
        if (read.problem && refused_as_unparsable(path, *read.problem)) status = 1;
        if (read.not_pulses > 0) std::cerr << "kiv: " << not_pulses_text(path, read.not_pulses) << "\n";
        for (auto& pulse : in_due_order(id, read.entries)) pulses.push_back(std::move(pulse));
    }
    std::stable_sort(pulses.begin(), pulses.end(), [](const NumberedPulse& a, const NumberedPulse& b) {
        return a.entry.epoch < b.entry.epoch;
    });
    return pulses;
}

int pulse_list(const PulseOptions& o) {
    int status = 0;
    const auto pulses = read_listed_pulses(o, status);
    if (o.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& pulse : pulses) list.push_back(pulse_json(pulse));
        return write_json(list) == 0 ? status : 1;
    }
    const std::int64_t now = now_secs();
    const bool colour = colour_wanted(platform::StdStream::out);
    std::vector<std::vector<Cell>> rows;
    for (const auto& pulse : pulses) {
        rows.push_back({Cell{one_line(pulse.agent)}, Cell{number_cell(pulse.entry)},
                        Cell{common::local_iso_time(pulse.entry.epoch)},
                        Cell{due_text(pulse.entry.epoch, now), pulse.entry.epoch < now ? Tint::red : Tint::none},
                        Cell{one_line(pulse.entry.message)}});
    }
    return write_out(render_table({"AGENT", "#", "DUE", "WHEN", "MESSAGE"}, rows, colour)) ? status : 1;
}

// "#3" (or 3 given to --number): a pulse's number as pulse list shows it.
std::optional<std::int64_t> parse_number(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::int64_t value = std::stoll(std::string(text));
    return value == 0 ? std::nullopt : std::optional<std::int64_t>(value);
}

/// What pulse cancel removes: every given filter must hold (the due time or number, the text).
struct CancelFilter {
    std::optional<std::int64_t> due;
    std::optional<std::int64_t> number;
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

// One line per removed pulse: "removed pulse #3 of alpha, due <time> (in 2h): <text>".
int report_cancel(const std::string& id, const std::vector<NumberedPulse>& removed, bool json) {
    if (json) {
        nlohmann::ordered_json out{{"agent", id}, {"removed", removed.size()}};
        out["pulses"] = nlohmann::ordered_json::array();
        for (const auto& pulse : removed) out["pulses"].push_back(pulse_json(pulse));
        return write_json(out);
    }
    const std::int64_t now = now_secs();
    std::string lines;
    for (const auto& pulse : removed) {
        const PulseEntry& e = pulse.entry;
        lines += "removed pulse" + (e.serial ? " #" + std::to_string(*e.serial) : std::string()) + " of " + id +
                 ", due " + common::local_iso_time(e.epoch) + " (" + due_text(e.epoch, now) + "): " +
                 one_line(e.message) + "\n";
    }
    return write_out(lines) ? 0 : 1;
}

bool cancel_matches(const CancelFilter& filter, const PulseEntry& e) {
    if (filter.number && e.serial != filter.number) return false;
    if (filter.due && e.epoch != *filter.due) return false;
    if (filter.message && e.message != *filter.message) return false;
    return true;
}

// The line for a number that names no pending pulse: it fired, was cancelled, or never was.
void say_no_such_number(const std::string& id, std::int64_t number) {
    std::cerr << "kiv: " << id << " has no pending pulse #" << number << " (kiv pulse list " << id
              << " shows the numbers); nothing removed\n";
}

int pulse_cancel(const PulseOptions& o) {
    const std::string id = agent_id_argument(o.id);
    const CancelFilter filter = cancel_filter(o);
    // An agent without a pulse file has nothing to cancel, and asking creates nothing, not even the home.
    const auto root = common::existing_home_root();
    const Path file = root ? *root / "pulses" / platform::path_from_utf8(id + ".json") : Path();
    const bool stored = root && common::entry_exists(file);
    std::vector<NumberedPulse> taken;
    bool number_pending = false;
    const auto matches = [&](const PulseEntry& e) {
        if (filter.number && e.serial == filter.number) number_pending = true;
        if (!cancel_matches(filter, e)) return false;
        taken.push_back(NumberedPulse{id, e});
        return true;
    };
    const auto removed = stored ? remove_pulses(id, matches) : std::expected<std::size_t, Error>(0);
    if (!removed) {
        if (refused_as_unparsable(file, removed.error())) return 1;
        std::cerr << "kiv: cannot cancel pulses of " << id << ": " << removed.error().message << "\n";
        return 1;
    }
    if (*removed == 0) {
        if (filter.number && !number_pending) say_no_such_number(id, *filter.number);
        else std::cerr << "kiv: no pending pulse of " << id << " matched; nothing removed\n";
        return 1;
    }
    (void)common::wake_agent(id);
    std::stable_sort(taken.begin(), taken.end(), [](const NumberedPulse& a, const NumberedPulse& b) {
        return a.entry.epoch < b.entry.epoch;
    });
    return report_cancel(id, taken, o.json);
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
    add->add_option("--in", o->in,
                    "due after this long: 90 or 90s, 5m (or '5 min'), 1h30m, 2d, 1w; at most 10 years "
                    "(below zero: already overdue)")
        ->type_name("DURATION");
    add->add_option("--at", o->at,
                    "due at this time: 2026-12-17T09:00 (local; a time the clock skips at a change to summer "
                    "time is refused), with an offset such as +01:00 or Z, or a Unix second; 09:00 alone is the "
                    "next time the clock shows it (today, else tomorrow), 'today 17:00' and 'tomorrow 09:00' that "
                    "day (tomorrow alone is refused: say the time, or use --in 1d); a time already past is warned "
                    "about and fires at once")
        ->type_name("TIME");
    add->allow_extras();
    add->add_option("message", o->message, "the text the agent receives when the pulse fires")->required();
    add_new_agent_flag(*add, o->new_agent);
    add->add_flag("--json", o->json,
                  "print the pulse as one JSON object: agent, number (its #N), due_at (Unix second), due_time "
                  "(ISO 8601), message, serial (the same number); id, epoch and due repeat agent, due_at and "
                  "due_time for scripts of the last release");
    set_examples(*add,
                 "  kiv pulse add alpha --in 1h30m \"check the build\"\n"
                 "  kiv pulse add alpha --at 2026-12-17T09:00 \"morning review\"\n"
                 "  kiv pulse add alpha --at \"2026-12-17 09:00:00+01:00\" \"call with Berlin\"\n"
                 "  kiv pulse add alpha --at 'tomorrow 09:00' \"morning review\"\n");
    add->callback([&action, o, add] {
        if (!o->in && !o->at) throw CLI::RequiredError("--in or --at");
        if (o->in && o->at) throw UsageProblem{"kiv: pulse add takes --in or --at, not both"};
        refuse_split_duration(*o, add->remaining());
        if (!add->remaining().empty()) throw CLI::ExtrasError(add->remaining());
        action = [o] { return pulse_add(*o); };
    });

    auto* list = pulse->add_subcommand(
        "list", "list pending pulses in due order: number (#N, the agent's own, kept until the pulse fires or is "
                "cancelled; - for a pulse written without one), due time, how far away, text");
    list->add_option("id", o->list_ids, "only these agents' pulses (every agent's when left out)")
        ->type_name("ID...");
    list->add_flag("--json", o->json,
                   "one JSON array of {agent, number (#N; null: none), due_at, due_time, message, serial}; id, epoch "
                   "and due repeat agent, "
                   "due_at and due_time for scripts of the last release");
    set_examples(*list,
                 "  kiv pulse list\n"
                 "  kiv pulse list alpha beta\n"
                 "  kiv pulse list --json\n");
    list->callback([&action, o] { action = [o] { return pulse_list(*o); }; });

    auto* cancel = pulse->add_subcommand(
        "cancel", "remove pending pulses that match every filter given; prints each one removed, its number, due "
                  "time and text (none matched: exit 1). A pulse listed without a number: cancel it by its due "
                  "time (and --message)");
    cancel->add_option("id", o->id, "the agent whose pulses to remove")->required()->type_name("ID");
    cancel->add_option("due", o->due,
                       "a due time as pulse list shows it (or a Unix second), or one pulse's number such as '#3' "
                       "(numbers never move to another pulse)")
        ->type_name("DUE|#N");
    cancel->add_option("-n,--number", o->number, "remove exactly the pulse with this number (#N in pulse list)")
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
