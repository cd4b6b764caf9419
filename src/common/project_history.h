#pragma once
// Which project an agent works in: the names it records in info.json's project_history.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kivery.h"

namespace vyr::common {

/// For the current folder: the working tree's folder name and then its origin remote's repository
/// name when that differs; outside a working tree, the current folder's own name. Never fails:
/// problems shorten the list.
std::vector<std::string> project_names();

/// The last component of the nearest folder, from start upwards, that holds a .git entry.
std::optional<std::string> git_root_name(const Path& start);

/// The repository name of the folder's origin remote, asking the git program.
std::optional<std::string> origin_repo_name(const Path& folder);

/// "proto://server/team/app.git" and "server:team/app.git" give "app"; none when nothing is left.
std::optional<std::string> repo_name_from_remote(std::string_view remote);

/// Appends the names not yet in the agent's info.json project_history; the file is rewritten only
/// when something was added, and every failure is silent.
void add_project_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace vyr::common
