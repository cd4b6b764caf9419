/*
 * Joins two sources into one listing: the id-named folders under kivery and the rows of the
 * registry. list_agents merges both into a map keyed by id, and summarise asks the system about
 * each entry, then settles its state and, for a gone agent, how it ended. The rules for state and
 * end are functions of answers already gathered, which lets still_listening apply the same state
 * rule without a new listing. The checks run one after another, so a process or file may change
 * between two of them.
 */
#include "kiv/agents.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/agent_id.h"
#include "common/census.h"
#include "common/human_time.h"
#include "common/registry.h"
#include "common/types.h"
#include "kiv/start_time.h"
#include "platform/files.h"
#include "platform/port_owner.h"
#include "platform/process.h"

namespace vyr::kiv {
namespace {

// Splits at the last colon, so "[::1]:8080" gives 8080. The digits must be used up to the end and
// fit 16 bits: "host:", "host:80x" and "host:65536" all give none.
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

// The record's pid can hold something other than a number; that gives none, which sends
// works_without_listening to the marker files instead.
std::optional<std::uint32_t> numeric_pid(const common::InfoJson& record) {
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid.value)) return *number;
    return std::nullopt;
}

// A record marked BUSY belongs to an agent whose host works on a delivered message, as long as its
// ready marker stays (every stop removes it) and the host process it recorded lives.
bool works_without_listening(const common::InfoJson& record, const common::Path& perch, bool registered) {
    // A numeric pid decides alone, without the ready marker. When the registered process is alive
    // the answer is no, because its port then decides the state.
    if (const auto pid = numeric_pid(record)) return !registered && platform::process_alive(*pid);
    if (!common::entry_exists(perch / "ready")) return false;
    // With no parent recorded, the ready marker is the only evidence and is enough.
    return !record.parent_pid || platform::process_alive(*record.parent_pid);
}

// Entries come in file order, not by time, hence the search. The empty check must come first:
// min_element would return the end, which must not be dereferenced.
std::optional<std::int64_t> earliest(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return std::nullopt;
    return std::min_element(entries.begin(), entries.end(),
                            [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; })
        ->epoch;
}

std::optional<std::int64_t> written_at(const common::Path& file) {
    const auto stamp = platform::file_stamp(file);
    if (!stamp) return std::nullopt;
    // Nanoseconds to whole seconds, the fraction dropped: 1,999,999,999 becomes 1.
    return stamp->modified_ns / 1'000'000'000;
}

// The latest write among the files the agent and its senders write: a start, a delivery, mail
// queued for it. Not the folder's own time: a reader's SQLite connection makes and removes its
// side files there.
std::optional<std::int64_t> last_change(const common::Path& perch) {
    std::optional<std::int64_t> latest;
    // The -wal file is listed because SQLite in write-ahead mode commits there first and may leave
    // spool.db itself untouched for a while. Files that do not exist are skipped.
    for (const char* name : {"info.json", "status", "ready", ".idle-ready", ".has-messages", "spool.db",
                             "spool.db-wal"}) {
        const auto seconds = written_at(perch / name);
        if (seconds && (!latest || *seconds > *latest)) latest = seconds;
    }
    return latest;
}

// A sign-off leaves the host's dropped file in the project's .claude folder.
bool signoff_dropped(const common::InfoJson& record, std::string_view id) {
    if (!record.cwd) return false;
    return common::entry_exists(platform::path_from_utf8(*record.cwd) / ".claude" /
                                platform::path_from_utf8(std::string(id) + "-signoff.md"));
}

// Only the root is known to exist; the folder returned may be missing, so callers test for it or
// accept an empty result.
std::optional<common::Path> existing_folder(std::string_view name) {
    const auto root = common::existing_home_root();
    if (!root) return std::nullopt;
    return *root / name;
}

// Whether the registered process owns its port, asked only of a live process.
std::optional<bool> owns_registered_port(std::uint32_t pid, std::string_view address) {
    const auto port = port_of(address);
    // An address without a readable port is a plain no. None would mean "cannot tell", which
    // decide_agent_state counts as listening.
    return port ? owns_port(pid, *port) : std::optional<bool>(false);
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
        if (registered_alive) owns = owns_registered_port(*row->pid, row->address);
    }
    const bool working = record && works_without_listening(*record, perch, registered_alive);
    out.state = decide_agent_state(registered_alive, owns, working);
    // A registry row wins over the record, even when it holds no pid: out.pid then stays none.
    if (row) {
        out.pid = row->pid;
        out.address = row->address;
    } else if (record) {
        out.pid = numeric_pid(*record);
    }
    if (record) {
        out.mode = record->mode;
        out.started = record->started;
        out.started_at = start_instant(*record, written_at(perch / "info.json"));
        if (!record->session_id.empty()) out.session_id = record->session_id;
        out.project = record->cwd;
        out.projects = record->project_history;
    }
    out.last_active_at = last_change(perch);
    if (out.state == AgentState::gone) {
        out.ended = decide_agent_end(row.has_value(), common::entry_exists(perch / "ready"),
                                     common::entry_exists(perch / ".idle-ready"),
                                     record && signoff_dropped(*record, id), record.has_value());
    }
    const auto queued = common::count_queued_messages(id, kivery);
    // A failed count leaves queued at none, which keeps "unknown" apart from an empty queue of 0.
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

std::string_view agent_end_name(AgentEnd end) {
    switch (end) {
        case AgentEnd::stopped: return "stopped";
        case AgentEnd::signed_off: return "signed-off";
        case AgentEnd::crashed: return "crashed";
    }
    return "stopped";
}

std::optional<AgentEnd> decide_agent_end(bool registered, bool ready, bool idle_ready, bool signoff_file,
                                         bool has_record) {
    // Comes before the marker checks, so a perch with a ready marker but neither row nor record
    // has no known end rather than a crash.
    if (!registered && !has_record) return std::nullopt;
    // Every orderly exit unregisters and removes ready (the trigger exit keeps ready, but then
    // the host carries on busy, and a host that is gone too vanished without clean-up).
    if (registered || ready) return AgentEnd::crashed;
    // The sign-off file outweighs a kept .idle-ready. With a record, no row and no ready:
    // .idle-ready alone gives stopped, while no .idle-ready gives signed_off.
    if (signoff_file || !idle_ready) return AgentEnd::signed_off;
    return AgentEnd::stopped;
}

AgentState decide_agent_state(bool registered_alive, std::optional<bool> owns_port, bool working) {
    // Listening is tested first, so an agent that owns its port is listening even when working is
    // true. Alive but not owning the port, it is busy if working, otherwise gone.
    if (registered_alive && owns_port.value_or(true)) return AgentState::listening;
    if (working) return AgentState::busy;
    return AgentState::gone;
}

std::vector<std::string> ids_in_folder(const common::Path& folder, std::string_view suffix, bool folders) {
    std::vector<std::string> ids;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list, and an error midway ends the walk with
    // the names found so far. Each entry's type check has its own error code, so one bad entry
    // does not stop the rest.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) != folders) continue;
        std::string name = platform::path_to_utf8(it->path().filename());
        if (!name.ends_with(suffix)) continue;
        // "bob.json" with suffix ".json" is cut from 8 characters to 3, "bob"; the id check runs
        // on the shortened name.
        name.resize(name.size() - suffix.size());
        if (!common::agent_id_problem(name)) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<PulseEntry> list_pulses_of(std::string_view id) {
    const auto pulses = existing_folder("pulses");
    if (!pulses) return {};
    // A pulse file that is missing, unreadable or unparsable looks the same here as one without
    // pulses.
    return load_pulse_file(*pulses / platform::path_from_utf8(std::string(id) + ".json")).first;
}

std::vector<AgentPulses> list_all_pulses() {
    const auto pulses = existing_folder("pulses");
    if (!pulses) return {};
    std::vector<AgentPulses> out;
    for (auto& id : ids_in_folder(*pulses, ".json", false)) {
        auto entries = list_pulses_of(id);
        // Agents whose file yields no entries are left out. The id is moved only after its pulses
        // were loaded with it.
        if (!entries.empty()) out.push_back(AgentPulses{std::move(id), std::move(entries)});
    }
    return out;
}

bool still_listening(const AgentSummary& agent) {
    if (agent.state != AgentState::listening || !agent.pid || !agent.address) return false;
    if (!platform::process_alive(*agent.pid)) return false;
    // Passing false for working is enough: it only chooses between busy and gone, so the perch
    // need not be read.
    return decide_agent_state(true, owns_registered_port(*agent.pid, *agent.address), false) == AgentState::listening;
}

std::optional<std::string> registry_problem() {
    const auto kivery = existing_folder("kivery");
    // An absent registry is no problem to report, so this is settled before any read is tried.
    if (!kivery || !common::entry_exists(common::registry_file(*kivery))) return std::nullopt;
    const auto rows = common::registered_agents(*kivery);
    if (rows) return std::nullopt;
    return platform::path_to_utf8(common::registry_file(*kivery)) + ": " + rows.error().message;
}

std::vector<AgentSummary> list_agents() {
    const auto kivery = existing_folder("kivery");
    if (!kivery || !common::entry_exists(*kivery)) return {};
    std::map<std::string, std::optional<common::RegistryRow>> agents;
    for (auto& id : ids_in_folder(*kivery, "", true)) agents.emplace(std::move(id), std::nullopt);
    // Rows overwrite the empty entries made from folders, and an agent with a row but no folder
    // gets an entry of its own. If the read fails, the folder agents are still listed, without
    // rows.
    if (auto rows = common::registered_agents(*kivery)) {
        for (auto& row : *rows) {
            // The id becomes a folder name in summarise, so a row with an invalid one is skipped.
            if (common::agent_id_problem(row.id)) continue;
            const std::string id = row.id;
            agents[id] = std::move(row);
        }
    }
    std::vector<AgentSummary> out;
    // The map iterates in key order, which gives the listing its id order.
    for (const auto& [id, row] : agents) out.push_back(summarise(id, row, *kivery));
    return out;
}

}  // namespace vyr::kiv
