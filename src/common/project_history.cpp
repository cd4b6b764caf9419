/*
 * Works out the names of the current project and merges names into an agent's info.json. The
 * search climbs from the current folder to a .git entry, and git is asked for the origin remote
 * only when that gave a usable name; otherwise the current folder's own name serves. Problems
 * along the way yield fewer names or an unchanged record, not an error for the caller.
 */
#include "common/project_history.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "common/home_files.h"
#include "common/text.h"
#include "platform/capture.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

// The folder's last component as text; none for a root, or a name that is not valid Unicode.
std::optional<std::string> last_component_text(Path folder) {
    // A trailing separator leaves the filename empty: "/work/app/" becomes "/work/app" here, while
    // "/" has no relative part and ends with no name.
    if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
    const Path name = folder.filename();
    if (name.empty()) return std::nullopt;
    std::string text = platform::path_to_utf8(name);
    // The text must convert back to the identical native name, so a name altered by the conversion
    // is dropped rather than recorded wrongly.
    if (!platform::is_valid_utf8(text) || platform::path_from_utf8(text).native() != name.native()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> repo_name_from_remote(std::string_view remote) {
    if (remote.empty()) return std::nullopt;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text. So
    // "server:app.git" passes unchanged, loses "server:" in the next step, and ends as "app".
    std::string_view name = remote.substr(remote.rfind('/') + 1);
    name = name.substr(name.rfind(':') + 1);
    if (name.ends_with(".git")) name.remove_suffix(4);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> git_root_name(const Path& start) {
    Path folder = start;
    for (;;) {
        if (entry_exists(folder / ".git")) return last_component_text(folder);
        Path parent = folder.parent_path();
        // A root is its own parent and a relative path shrinks to empty; without both tests the
        // climb would not end.
        if (parent.empty() || parent == folder) return std::nullopt;
        folder = std::move(parent);
    }
}

std::optional<std::string> origin_repo_name(const Path& folder) {
    const auto run = platform::run_and_capture(
        "git", {"-C", platform::path_to_utf8(folder), "remote", "get-url", "origin"});
    if (!run || run->status != 0 || !platform::is_valid_utf8(run->out)) return std::nullopt;
    // The output's line feed must go first, or the ".git" suffix would not match.
    return repo_name_from_remote(trim_white_space(run->out));
}

std::vector<std::string> project_names() {
    const auto cwd = platform::current_directory();
    if (!cwd) return {};
    if (auto root = git_root_name(*cwd)) {
        std::vector<std::string> names{*root};
        // A folder "app-copy" whose origin is team/app gives "app-copy", then "app"; equal names
        // are listed once.
        if (auto remote = origin_repo_name(*cwd); remote && *remote != *root) names.push_back(std::move(*remote));
        return names;
    }
    if (auto own = last_component_text(*cwd)) return {*own};
    return {};
}

void add_project_history(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return;
    const Path path = info_json_path(id);
    const auto text = platform::read_file(path);
    if (!text) return;
    auto record = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return;

    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    std::unordered_set<std::string> known;
    // A project_history that is not an array is replaced, but only once a name is added. Elements
    // that are not strings stay in the array and are merely left out of the comparison.
    if (const auto existing = record.find("project_history"); existing != record.end() && existing->is_array()) {
        history = *existing;
        for (const auto& element : history) {
            if (element.is_string()) known.insert(element.get<std::string>());
        }
    }
    bool added = false;
    for (const auto& name : names) {
        // The insert both tests and remembers, so repeats within names are caught too: ["app"]
        // with app, web, web becomes ["app","web"].
        if (!known.insert(name).second) continue;
        history.push_back(name);
        added = true;
    }
    if (!added) return;
    record["project_history"] = std::move(history);

    std::string serialized;
    try {
        serialized = record.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a name that is not valid UTF-8 cannot be written as JSON
    }
    (void)write_home_file(path, serialized);
}

}  // namespace vyr::common
