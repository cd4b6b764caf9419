#pragma once
// What the subcommand groups of the kiv program share: how a refused argument ends the program,
// the agent-id and number checks every subcommand applies, and writing results.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/agents.h"
#include "kiv/peek.h"

namespace vyr::kiv::cli {

inline constexpr int kUsageError = 2;

/// A bad argument found after parsing: one line on standard error, exit status 2.
struct UsageProblem {
    std::string message;
};

/// The work a parsed command line asks for; it returns the exit status.
using Action = std::function<int()>;

/// Refuses (UsageProblem) an id that cannot name an agent, and one this home does not store yet that
/// breaks the rule for new ids; called before any file is touched.
void require_agent_id(std::string_view id);

/// The agent an id from the command line names: refused as require_agent_id refuses, else the
/// spelling under which the home already knows it (one agent for every letter case where file
/// names ignore case).
std::string agent_id_argument(std::string_view id);

/// kiv send's recipient: an address `id@node` as given when this home has joined a fleet (the
/// fleet decides where it goes), else as agent_id_argument.
std::string recipient_argument(std::string_view address);

/// The whole number in [low, high] that the option's text spells, or a UsageProblem naming it.
std::int64_t require_number(std::string_view option, std::string_view text, std::int64_t low, std::int64_t high);

/// Writes the text to standard output; false when it could not be written whole.
bool write_out(std::string_view text);

/// Writes the JSON value (two-space indented, one line feed after it) to standard output.
int write_json(const nlohmann::ordered_json& value);

/// Puts an instant into a JSON result the way every command does: "<stem>_at" the Unix second,
/// "<stem>_time" ISO 8601 local time with its offset; both null when there is none.
void put_time(nlohmann::ordered_json& object, std::string_view stem, std::optional<std::int64_t> unix_seconds);

/// Line feeds shown as \n and tabs as \t, so that a listed text stays on one line and one column.
std::string one_line(std::string_view text);

/// The line that says an id names no agent of this home, with the command that lists them.
std::string no_such_agent_line(std::string_view id);

/// Registers each subcommand group; the callback of a parsed subcommand sets the action.
void add_agents_command(CLI::App& app, Action& action);
void add_pulse_commands(CLI::App& app, Action& action);
void add_send_command(CLI::App& app, Action& action);
void add_peek_command(CLI::App& app, Action& action);
void add_stop_command(CLI::App& app, Action& action);
void add_poll_command(CLI::App& app, Action& action);
void add_help_command(CLI::App& app, Action& action);
void add_bridge_command(CLI::App& app, Action& action);
void add_log_command(CLI::App& app, Action& action);
void add_forget_commands(CLI::App& app, Action& action);
void add_session_commands(CLI::App& app, Action& action);

/// The message id of each queued spool row of the agent, as the home's message log ties them.
RowMessageIds message_ids_of_rows(std::string_view agent);

/// The agent as `kiv agents` sees it now, or none when the home lists no such agent.
std::optional<AgentSummary> find_agent(std::string_view id);

/// kiv agents --fleet: the fleet roster as this home last read it.
int list_fleet_agents(bool json);

/// Sets the examples shown at the end of the command's help.
void set_examples(CLI::App& command, std::string_view examples);

/// A one-line refusal for the first word that names no subcommand, with the nearest one
/// suggested; none when every subcommand word is known.
std::optional<std::string> unknown_command(const CLI::App& app, const std::vector<std::string>& args);

/// "vyr v1.10.15 (commit <git describe>, <platform>)".
std::string version_text();

/// A name and what it means, for the lists of kiv help and the manual page.
struct HelpEntry {
    std::string_view name;
    std::string_view meaning;
};

/// The environment variables kiv reads, and its exit statuses.
std::span<const HelpEntry> environment_help();
std::span<const HelpEntry> exit_status_help();

/// The end of kiv's own help: its variables, exit statuses and examples.
std::string main_help_footer();

/// A one-line refusal for the first option that the (sub)command it follows does not know, with
/// the nearest known one suggested; none when every option is known.
std::optional<std::string> unknown_option(const CLI::App& app, const std::vector<std::string>& args);

/// The parser's own complaint ("id is required") as kiv says every usage error: one line with
/// the kiv: prefix and where to look, the deepest subcommand named on the line.
std::string parse_refusal(const CLI::App& app, std::string_view complaint);

/// kiv completion bash|zsh|powershell: a completion script written from the command definitions.
void add_completion_command(CLI::App& app, Action& action);

/// kiv manual (hidden): the manual page in roff, which the build installs as kiv.1.
void add_manual_command(CLI::App& app, Action& action);

/// Edit distance counting a swap of two neighbours as one edit ("agnets" is one from "agents").
std::size_t edit_distance(std::string_view a, std::string_view b);

/// The flag that lets send and pulse add name an agent this home has never seen.
inline constexpr std::string_view kNewAgentFlag = "--new-agent";

/// Adds --new-agent to a command that may name an agent that will only start later.
void add_new_agent_flag(CLI::App& command, bool& new_agent);

/// Refuses (one line, none when it may go ahead) an agent id this home has never seen: with a
/// suggestion when a known agent's id is close to it, else unless --new-agent was given. Reads
/// only: a refusal creates nothing.
std::optional<std::string> unseen_agent_refusal(std::string_view id, bool new_agent);

/// The ids of every agent this home lists, for suggestions and --all.
std::vector<std::string> known_agent_ids();

/// "kiv pulse add" for the add subcommand of pulse.
std::string command_path(const CLI::App& command);

}  // namespace vyr::kiv::cli
