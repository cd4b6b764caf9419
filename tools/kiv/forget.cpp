// kiv forget | prune: removing agents nobody needs any more, their perch, pulses and registry row.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>

#include "cli.h"
#include "common/agent_id.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/test_point.h"
#include "common/types.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace vyr::kiv::cli {

std::optional<AgentSummary> find_agent(std::string_view id) {
    for (auto& agent : list_agents()) {
        if (agent.id == id) return std::move(agent);
    }
    return std::nullopt;
}

namespace {

struct ForgetOptions {
    std::vector<std::string> ids;
    bool force = false;
    bool dry_run = false;
    bool json = false;
    bool yes = false;
};

/// What this home holds for one agent, as one look saw it.
struct Holding {
    std::string id;
    bool perch = false;
    std::optional<common::RegistryRow> row;
    std::size_t pulses = 0;
    std::vector<PulseEntry> pulse_entries;
    bool pulse_file = false;
    std::optional<std::int64_t> queued;  // none: the spool cannot be read
    AgentState state = AgentState::gone;
    std::optional<std::uint32_t> pid;
};

/// How one agent fared; `why` is the line a person reads when it was not forgotten.
struct Outcome {
    std::string agent;
    std::string outcome;  // forgotten, would_forget, unknown, running, has_mail, has_pulses, failed
    std::string why;
    std::optional<std::int64_t> queued;
    std::size_t pulses = 0;
};

struct Home {
    common::Path root;
    common::Path kivery;
    common::Path pulses;
};

std::optional<Home> existing_home() {
    const auto root = common::existing_home_root();
    if (!root) return std::nullopt;
    return Home{*root, *root / "kivery", *root / "pulses"};
}

// Senders, pulse writers and starting loops hold the agent's lock for a few writes each.
constexpr std::chrono::milliseconds kForgetLockWait{30000};

common::Path pulse_file_of(const Home& home, std::string_view id) {
    return home.pulses / platform::path_from_utf8(std::string(id) + ".json");
}

Holding look_at(const Home& home, const std::string& id) {
    Holding out;
    out.id = id;
    out.perch = common::entry_exists(home.kivery / platform::path_from_utf8(id));
    if (auto rows = common::registered_agents(home.kivery)) {
        for (auto& row : *rows) {
            if (row.id == id) out.row = std::move(row);
        }
    }
    out.pulse_file = common::entry_exists(pulse_file_of(home, id));
    out.pulse_entries = list_pulses_of(id);
    out.pulses = out.pulse_entries.size();
    if (auto queued = common::count_queued_messages(id, home.kivery)) out.queued = *queued;
    if (const auto agent = find_agent(id)) {
        out.state = agent->state;
        out.pid = agent->pid;
    } else if (out.row && out.row->pid && platform::process_alive(*out.row->pid)) {
        // A row the listing leaves out (its id breaks the file-name rule) still tells a live loop.
        out.state = AgentState::listening;
        out.pid = out.row->pid;
    }
    return out;
}

bool stored(const Holding& h) { return h.perch || h.row || h.pulse_file; }

// A name beside the home, never listed as an agent, for a perch on its way out.
common::Path tombstone_path(const Home& home) {
    static std::atomic<unsigned> counter{0};
    return home.root / (".forgetting-" + std::to_string(platform::current_pid()) + "-" +
                        common::unix_nanos_text() + "-" + std::to_string(counter++));
}

// True when a loop of the agent came to life after the look: its record in the moved perch or
// its registry row now names a live process that the look did not see. Every loop of this release
// sets up its perch under the agent's lock, which forget holds; this catches a loop that does not.
bool started_meanwhile(const Home& home, const Holding& seen, const common::Path& moved) {
    if (const auto pid = common::read_info_pid(moved); pid && pid != seen.pid && platform::process_alive(*pid)) {
        return true;
    }
    if (const auto row = common::lookup_agent(seen.id, home.kivery); row && row->pid && row->pid != seen.pid &&
                                                                       platform::process_alive(*row->pid)) {
        return true;
    }
    return false;
}

// True when a message reached the moved spool after the second look, one that the person did not
// see and so did not give up: only a writer that takes no lock (an older release) gets one there.
bool mail_arrived_meanwhile(const Home& home, const Holding& seen, const common::Path& moved) {
    const auto queued = common::count_queued_messages(platform::path_to_utf8(moved.filename()), home.root);
    return !queued || *queued > seen.queued.value_or(0);
}

std::string text_of(const std::error_code& ec) { return ec.message(); }

// Puts a perch moved aside back where it was; the reason says why nothing was removed.
std::string put_back(const common::Path& aside, const common::Path& perch, const std::string& reason) {
    std::error_code ec;
    std::filesystem::rename(aside, perch, ec);
    if (ec) {
        return reason + ", and its perch could not be put back from " + platform::path_to_utf8(aside) + ": " +
               text_of(ec);
    }
    return reason + "; nothing was removed";
}

/// Why an agent was not removed: it changed after the look (a loop started, mail or a pulse came;
/// the outcome names which) or a removal step failed.
struct NotRemoved {
    std::string outcome;  // running, has_mail, has_pulses, failed
    std::string why;      // without the "kiv: " of the line
};

// What the second look, taken under the agent's lock, found that the first one did not: a writer
// that finished in between. Under the lock no sender, pulse writer or starting loop can add more.
std::optional<NotRemoved> changed_since(const Holding& seen, const Holding& now, bool force) {
    if (now.state != AgentState::gone) return NotRemoved{"running", seen.id + " started while it was being forgotten"};
    const bool mail_came = !now.queued || *now.queued > seen.queued.value_or(0);
    if (mail_came && !force) return NotRemoved{"has_mail", "a message for " + seen.id + " arrived while it was being forgotten"};
    if (now.pulse_entries != seen.pulse_entries) {
        return NotRemoved{"has_pulses", "a pulse for " + seen.id + " was added while it was being forgotten"};
    }
    return std::nullopt;
}

// The removal proper, while the caller holds the agent's lock: every writer of the agent's spool,
// pulse file and perch takes that lock too, so the look taken again here is the last word, and a
// writer that comes after finds no perch and makes a fresh one. The perch is renamed aside before
// anything is removed, so that a removal that fails half-way (Windows refuses to move a folder
// while a file in it is open) leaves the whole perch or none of it; `moved` is where it went.
std::optional<NotRemoved> remove_locked(const Home& home, const Holding& first, bool force,
                                        std::optional<common::Path>& moved) {
    common::test_point("forget-locked");
    const Holding h = look_at(home, first.id);
    if (auto changed = changed_since(first, h, force)) {
        changed->why += "; nothing was removed";
        return changed;
    }
    const common::Path perch = home.kivery / platform::path_from_utf8(h.id);
    if (h.perch) {
        const common::Path aside = tombstone_path(home);
        std::error_code ec;
        std::filesystem::rename(perch, aside, ec);
        if (ec) return NotRemoved{"failed", "cannot move " + platform::path_to_utf8(perch) + " aside: " + text_of(ec)};
        if (started_meanwhile(home, h, aside)) {
            return NotRemoved{"running", put_back(aside, perch, h.id + " started while it was being forgotten")};
        }
        if (!force && mail_arrived_meanwhile(home, h, aside)) {
            return NotRemoved{"has_mail",
                              put_back(aside, perch, "a message for " + h.id + " arrived while it was being forgotten")};
        }
        moved = aside;
    }
    const common::Path file = pulse_file_of(home, h.id);
    if (h.pulse_file) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) return NotRemoved{"failed", "cannot remove " + platform::path_to_utf8(file) + ": " + text_of(ec)};
    }
    // The serials start over with the agent's spool gone too: no row is left to mistake.
    std::error_code ignored;
    std::filesystem::remove(pulse_serial_path(file), ignored);
    // Only the row the look saw: a loop that registered since keeps its own.
    if (h.row) {
        if (auto removed = common::unregister_agent_at(h.id, h.row->address, home.kivery); !removed) {
            return NotRemoved{"failed", "cannot remove the registry row of " + h.id + ": " + removed.error().message};
        }
    }
    return std::nullopt;
}

// Removes the agent unless it changed since the look; the lock is held for the second look and
// the removal, and released before the slow part, deleting the moved perch.
std::optional<NotRemoved> remove_agent(const Home& home, const Holding& first, bool force) {
    common::test_point("forget-looked");
    const common::Path file = pulse_file_of(home, first.id);
    std::optional<common::Path> moved;
    {
        std::error_code made;
        std::filesystem::create_directories(home.pulses, made);
        const auto lock = lock_pulse_file(file, kForgetLockWait);
        if (!lock) {
            return NotRemoved{"failed", "cannot lock " + platform::path_to_utf8(pulse_lock_path(file)) + ": " +
                                            lock.error().message};
        }
        if (auto kept = remove_locked(home, first, force, moved)) return kept;
    }
    // A waiter that opened the removed lock file sees that it is no longer the one at the path, and
    // takes a new one.
    std::error_code ignored;
    std::filesystem::remove(pulse_lock_path(file), ignored);
    if (moved) {
        std::error_code ec;
        std::filesystem::remove_all(*moved, ec);
        if (ec) return NotRemoved{"failed", "cannot remove " + platform::path_to_utf8(*moved) + ": " + text_of(ec)};
    }
    return std::nullopt;
}

std::string running_text(const Holding& h) {
    std::string text = "kiv: " + h.id + " is running";
    if (h.pid) text += " (pid " + std::to_string(*h.pid) + ")";
    return text + "; stop it first: kiv stop " + h.id + " --wait";
}

// Why the agent must stay, or none. Mail may be given up with --force; a running agent never.
std::optional<Outcome> refusal(const Holding& h, bool force, bool keep_pulses) {
    Outcome out{h.id, "", "", h.queued, h.pulses};
    if (!stored(h)) {
        out.outcome = "unknown";
        out.why = "kiv: no agent " + h.id + " in this home";
    } else if (h.state != AgentState::gone) {
        out.outcome = "running";
        out.why = running_text(h);
    } else if (!h.queued && !force) {
        out.outcome = "has_mail";
        out.why = "kiv: cannot tell whether " + h.id + " has undelivered messages (its spool cannot be read); --force forgets it anyway";
    } else if (h.queued && *h.queued > 0 && !force) {
        out.outcome = "has_mail";
        out.why = "kiv: " + h.id + " has " + std::to_string(*h.queued) + " undelivered message" +
                  (*h.queued == 1 ? "" : "s") + " (kiv peek " + h.id + "); --force forgets them too";
    } else if (keep_pulses && h.pulses > 0) {
        out.outcome = "has_pulses";
        out.why = "kiv: " + h.id + " has " + std::to_string(h.pulses) + " pending pulse" + (h.pulses == 1 ? "" : "s");
    } else {
        return std::nullopt;
    }
    return out;
}

Outcome forget_one(const Home& home, const Holding& h, bool dry_run, bool force) {
    Outcome out{h.id, dry_run ? "would_forget" : "forgotten", "", h.queued, h.pulses};
    if (dry_run) return out;
    if (auto kept = remove_agent(home, h, force)) {
        out.outcome = kept->outcome;
        out.why = "kiv: " + kept->why;
    }
    return out;
}

nlohmann::ordered_json outcomes_json(const std::vector<Outcome>& outcomes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& o : outcomes) {
        nlohmann::ordered_json item{{"agent", o.agent}, {"outcome", o.outcome}};
        item["why"] = o.why.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o.why.substr(5));
        item["queued"] = o.queued ? nlohmann::ordered_json(*o.queued) : nlohmann::ordered_json(nullptr);
        item["pulses"] = o.pulses;
        list.push_back(std::move(item));
    }
    return list;
}

// Forgotten ones on standard output, one line each, so that a script can read them; refusals on
// standard error.
int answer(const std::vector<Outcome>& outcomes, bool json) {
    bool all_done = true;
    std::string lines;
    for (const auto& o : outcomes) {
        if (o.outcome == "forgotten") lines += "forgot " + one_line(o.agent) + "\n";
        else if (o.outcome == "would_forget") lines += "would forget " + one_line(o.agent) + "\n";
        else {
            std::cerr << o.why << "\n";
            all_done = false;
        }
    }
    const bool written = json ? write_json(outcomes_json(outcomes)) == 0 : write_out(lines);
    return written && all_done ? 0 : 1;
}

int forget(const ForgetOptions& o) {
    std::vector<std::string> ids;
    for (const auto& given : o.ids) {
        std::string id = agent_id_argument(given);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const auto home = existing_home();
    std::vector<Outcome> outcomes;
    for (const auto& id : ids) {
        const Holding h = home ? look_at(*home, id) : Holding{id};
        if (auto refused = refusal(h, o.force, false)) outcomes.push_back(std::move(*refused));
        else outcomes.push_back(forget_one(*home, h, o.dry_run, o.force));
    }
    return answer(outcomes, o.json);
}

// Every id the home stores anything under: perch folders, registry rows and pulse files.
std::vector<std::string> stored_ids(const Home& home) {
    std::set<std::string> ids;
    for (auto& id : ids_in_folder(home.kivery, "", true)) ids.insert(std::move(id));
    for (auto& id : ids_in_folder(home.pulses, ".json", false)) ids.insert(std::move(id));
    if (auto rows = common::registered_agents(home.kivery)) {
        // A row whose key could not name a folder is no agent this can remove safely.
        for (auto& row : *rows) {
            if (!common::agent_id_problem(row.id)) ids.insert(std::move(row.id));
        }
    }
    return {ids.begin(), ids.end()};
}

// A person at a terminal sees what prune would remove and says yes first; a script (standard
// input not a terminal) goes on as it always did.
bool confirmed(const ForgetOptions& o) {
    if (o.yes || o.dry_run || !platform::stdin_is_terminal()) return true;
    ForgetOptions look = o;
    look.dry_run = true;
    std::vector<std::string> ids;
    if (const auto home = existing_home()) {
        for (const auto& id : stored_ids(*home)) {
            if (!refusal(look_at(*home, id), false, true)) ids.push_back(id);
        }
    }
    if (ids.empty()) return true;
    std::cerr << "kiv: prune would forget " << ids.size() << (ids.size() == 1 ? " agent:" : " agents:");
    for (const auto& id : ids) std::cerr << " " << one_line(id);
    std::cerr << "\nForget " << (ids.size() == 1 ? "it" : "them") << "? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

int prune(const ForgetOptions& o) {
    if (!confirmed(o)) {
        std::cerr << "kiv: nothing forgotten\n";
        return 1;
    }
    const auto home = existing_home();
    std::vector<Outcome> outcomes;
    std::size_t kept = 0;
    if (home) {
        for (const auto& id : stored_ids(*home)) {
            const Holding h = look_at(*home, id);
            if (refusal(h, false, true)) {
                ++kept;
                continue;
            }
            auto outcome = forget_one(*home, h, o.dry_run, false);
            // One that a sender, a pulse or a loop claimed while it was being removed stays, as
            // it would had the look come a moment later.
            if (outcome.outcome == "running" || outcome.outcome == "has_mail" || outcome.outcome == "has_pulses") {
                ++kept;
                continue;
            }
            outcomes.push_back(std::move(outcome));
        }
    }
    if (outcomes.empty() && !o.json) {
        std::cerr << "kiv: nothing to prune";
        if (kept > 0) std::cerr << " (" << kept << " kept: running, or with messages or pulses waiting)";
        std::cerr << "\n";
    }
    return answer(outcomes, o.json);
}

}  // namespace

void add_forget_commands(CLI::App& app, Action& action) {
    auto o = std::make_shared<ForgetOptions>();

    auto* forget_command = app.add_subcommand(
        "forget",
        "remove stopped agents: perch, spool, pulses and registry row (refused while one runs); the message log "
        "keeps what they said");
    forget_command->add_option("id", o->ids, "agent ids")->required();
    forget_command->add_flag("--force", o->force, "forget an agent even when messages wait for it (they are lost)");
    forget_command->add_flag("--dry-run", o->dry_run, "say what would be forgotten, remove nothing");
    forget_command->add_flag("--json", o->json,
                             "one JSON array of {agent, outcome, why, queued, pulses}; outcome is forgotten, "
                             "would_forget, unknown, running, has_mail, has_pulses or failed");
    set_examples(*forget_command,
                 "  kiv forget alpah                     remove an agent made by a typo\n"
                 "  kiv stop beta --wait && kiv forget beta\n"
                 "  kiv forget gamma --force             and drop the messages waiting for it\n");
    forget_command->callback([&action, o] { action = [o] { return forget(*o); }; });

    auto* prune_command = app.add_subcommand(
        "prune", "forget every agent that is not running and has no messages or pulses waiting; at a terminal it "
                 "asks first");
    prune_command->add_flag("--dry-run", o->dry_run, "list what would be forgotten, remove nothing");
    prune_command->add_flag("-y,--yes", o->yes,
                            "do not ask first (at a terminal prune lists the agents and asks; a script is never asked)");
    prune_command->add_flag("--json", o->json,
                            "one JSON array of {agent, outcome, why, queued, pulses} for each agent forgotten");
    set_examples(*prune_command,
                 "  kiv prune --dry-run\n"
                 "  kiv prune\n"
                 "  kiv prune --yes\n");
    prune_command->callback([&action, o] { action = [o] { return prune(*o); }; });
}

}  // namespace vyr::kiv::cli
