#pragma once
// Where every piece of per-user state lives. Each call resolves the home afresh from the
// environment, so a change of VYR_HOME takes effect at the next call.
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

namespace vyr::common {

using Path = std::filesystem::path;

/// VYR_HOME, else on Windows <LOCALAPPDATA>/vyr, else <USERPROFILE>/AppData/Local/vyr, and on
/// other systems <XDG_DATA_HOME>/vyr (when absolute), else <HOME>/.local/share/vyr; as the
/// environment names it now. Creates nothing. No variable to go by is a fatal stop.
Path resolve_home_root();

/// Makes a relative VYR_HOME absolute, against the current folder, once for this process and
/// every process it starts: a loop, a hand-off child or a later change of folder then all
/// mean the same home. An absolute or unset one is left as it is.
void settle_relative_home();

/// True when this home already stores anything under the id: a perch, a pulse file or a registry
/// row. Reads only, and creates nothing.
bool agent_stored_here(std::string_view id);

/// resolve_home_root(), created when missing.
Path home_root();
/// <home>/kivery, created when missing.
Path kivery_dir();
/// <home>/pulses, created when missing.
Path pulses_dir();
/// <home>/kivery/<id>; the perch itself is not created.
Path perch_dir(std::string_view id);
Path info_json_path(std::string_view id);
Path ready_path(std::string_view id);

/// The spelling under which this home already knows the agent. Where file names ignore letter case
/// (Windows), alice, Alice and ALICE share one perch and one pulse file, so they must be one agent
/// everywhere, the registry included: the perch's stored name, else the pulse file's, else the id
/// as given. Elsewhere the id itself.
std::string stored_agent_id(std::string_view id);

/// The path as text with forward slashes and without a Windows verbatim prefix.
std::string slash_path(const Path& path);

/// True when a metadata query on the path succeeds (links followed); any kind of entry counts.
bool entry_exists(const Path& path);

/// Creates the folder and its missing parents; a folder that appears meanwhile counts as made.
std::error_code create_folders(const Path& path);

/// "cannot create <path>: <why in words>", naming a part of the path that is a file, a folder
/// this user may not write, or else the system's description (never its number alone).
std::string folder_creation_failure(const Path& path, const std::error_code& ec);

/// The text of a file-system error for messages: "<description> (os error N)".
std::string describe_error(const std::error_code& ec);

}  // namespace vyr::common
