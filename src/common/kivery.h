#pragma once
// Where every piece of per-user state lives. Each call resolves the home afresh from the
// environment, so a change of VYR_HOME takes effect at the next call.
#include <filesystem>
#include <string>
#include <string_view>

namespace vyr::common {

using Path = std::filesystem::path;

/// VYR_HOME, else on Windows <LOCALAPPDATA>/vyr or <USERPROFILE>/AppData/Local/vyr, elsewhere
/// <XDG_DATA_HOME>/vyr or <HOME>/.local/share/vyr; creates nothing. No variable set is a fatal stop.
Path resolve_home_root();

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

/// The text of a file-system error for messages: "<description> (os error N)".
std::string describe_error(const std::error_code& ec);

}  // namespace vyr::common
