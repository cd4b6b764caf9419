#pragma once
// Every agent of a home at a glance: perch folders and registry rows merged, with what each one
// is doing, what waits for it and when its next pulse falls due. Reads only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kivery.h"
#include "kiv/new_alarm.h"

namespace vyr::kiv {

enum class AgentState { listening, busy, gone };

std::string_view agent_state_name(AgentState state);

/// How a gone agent's last poll loop ended, read from what its exit left in the perch: a stop
/// (a .stop request, an interrupt or a removed ready marker) keeps .idle-ready, a sign-off clears
/// it too, and a process that vanished without clean-up leaves its registry row or ready marker.
enum class AgentEnd { stopped, signed_off, crashed };

std::string_view agent_end_name(AgentEnd end);

/// The end from the perch as a gone agent left it: whether it kept a registry row (whose process
/// is dead), its ready and .idle-ready markers, whether the host's sign-off file lies in its
/// project, and whether its record was ever written. None when the leftovers fit no known end
/// (an agent that only ever received mail, say).
std::optional<AgentEnd> decide_agent_end(bool registered, bool ready, bool idle_ready, bool signoff_file,
                                         bool has_record);

/// What an agent is doing, from the answers the system gave: whether its registered process is
/// alive, whether that process owns the registered port (none: the OS cannot tell, which counts
/// as yes), and whether a live process of the agent works without listening (its record says
/// BUSY, or its recorded pid lives without a registry row).
AgentState decide_agent_state(bool registered_alive, std::optional<bool> owns_port, bool working);

/// One line of the listing; a value nobody recorded is none.
struct AgentSummary {
    std::string id;
    AgentState state = AgentState::gone;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> address;
    std::optional<std::string> mode;
    std::optional<std::string> started;          // as the record stores it
    std::optional<std::int64_t> started_at;       // the same as an instant (kiv/start_time.h)
    std::optional<std::int64_t> last_active_at;   // the latest change in its perch
    std::optional<AgentEnd> ended;                // only for a gone agent
    std::optional<std::string> session_id;
    std::optional<std::string> project;           // the working folder its record names (live agents)
    std::vector<std::string> projects;            // the project names its record keeps
    std::optional<std::int64_t> queued;  // none when the spool cannot be read
    std::size_t pulses = 0;
    std::optional<std::int64_t> next_pulse;
};

/// Every agent of the home in id order. Creates nothing, not even the home.
std::vector<AgentSummary> list_agents();

/// Why the home's registry cannot be read (a file that is no SQLite database, say), naming the
/// file; none when it reads or is absent. Without it listening agents show as busy.
std::optional<std::string> registry_problem();

/// True while an agent that a listing found listening still listens as that listing would see it:
/// its registered process lives and owns its port. Cheaper than listing again: nothing is opened.
bool still_listening(const AgentSummary& agent);

/// One agent's pending pulses, in file order.
struct AgentPulses {
    std::string id;
    std::vector<PulseEntry> pulses;
};

/// The pulse file of every agent that has one, in id order; reads only.
std::vector<AgentPulses> list_all_pulses();

/// The pulses of one agent; reads only (a missing pulses folder is no pulses).
std::vector<PulseEntry> list_pulses_of(std::string_view id);

/// The agent ids among the names of a folder's entries that end with the suffix (whole names
/// when it is empty): names that are no valid id are left out. Sorted.
std::vector<std::string> ids_in_folder(const common::Path& folder, std::string_view suffix, bool folders);

}  // namespace vyr::kiv
