#include "common/plugin_lookup.h"

#include <nlohmann/json.hpp>

#include <string>
#include <system_error>
#include <vector>

#include "platform/idle_turn.h"
#include "common/json_text.h"
#include "platform/clocks.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

using Json = nlohmann::ordered_json;

// An empty or relative profile would make the index a file of the current folder, which is a
// project's checkout: its content must not choose the program we start.
std::optional<std::filesystem::path> usable_profile(const char* variable) {
    const auto value = platform::env_text(variable);
    if (!value || value->empty()) return std::nullopt;
    auto path = platform::path_from_utf8(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> profile_folder() {
    if (auto profile = usable_profile("USERPROFILE")) return profile;
    return usable_profile("HOME");
}

std::optional<std::string> first_install_path(const Json& index) {
    if (!index.is_object()) return std::nullopt;
    const auto plugins = index.find("plugins");
    if (plugins == index.end() || !plugins->is_object()) return std::nullopt;
    const auto records = plugins->find("vyr@tolvek");
    if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
    const Json& first = records->front();
    if (!first.is_object()) return std::nullopt;
    const auto install_path = first.find("installPath");
    if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
    return install_path->get<std::string>();
}

// The parts that make two written forms the same path: repeated separators, a trailing one and
// "." parts do not count, and a root name is compared with the platform's own separator.
std::vector<std::filesystem::path::string_type> significant_parts(const std::filesystem::path& path) {
    std::vector<std::filesystem::path::string_type> parts;
    if (path.has_root_name()) parts.push_back(std::filesystem::path(path.root_name()).make_preferred().native());
    if (path.has_root_directory()) parts.push_back(std::filesystem::path("/").make_preferred().native());
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part.native());
    }
    return parts;
}

std::optional<std::filesystem::path> plugin_index_path() {
    const auto profile = profile_folder();
    if (!profile) return std::nullopt;
    return *profile / ".claude" / "plugins" / "installed_plugins.json";
}

// The program that the index's text names, whether or not it exists.
std::optional<std::filesystem::path> program_named_in(const std::string& text) {
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    const auto index = parse_json_text(text);
    if (!index) return std::nullopt;
    const auto install_path = first_install_path(*index);
    if (!install_path) return std::nullopt;
    // A relative folder would be looked up in the working folder, a project's checkout, whose
    // files must never choose the program we start.
    const auto folder = platform::path_from_utf8(*install_path);
    if (install_path->empty() || !folder.is_absolute()) return std::nullopt;
    return folder / platform::path_from_utf8(platform::installed_program_name());
}

bool is_running_executable(const std::filesystem::path& program) {
    const auto running = platform::current_executable();
    return running && same_executable(*running, program);
}

}  // namespace

std::optional<std::filesystem::path> find_installed_kiv() {
    const auto index = plugin_index_path();
    if (!index) return std::nullopt;
    const auto text = platform::read_file(*index);
    if (!text) return std::nullopt;
    auto candidate = program_named_in(*text);
    if (!candidate || !platform::file_stamp(*candidate)) return std::nullopt;
    return candidate;
}

bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (significant_parts(a) == significant_parts(b)) return true;
    const auto canonical_a = platform::canonical_path(a);
    if (!canonical_a) return false;
    const auto canonical_b = platform::canonical_path(b);
    return canonical_b && *canonical_a == *canonical_b;
}

std::optional<std::filesystem::path> handoff_target() {
    auto installed = find_installed_kiv();
    if (!installed || is_running_executable(*installed)) return std::nullopt;
    return installed;
}

HandoffWatch new_handoff_watch() { return HandoffWatch{plugin_index_path(), {}, {}, {}, false}; }

namespace {

// Not inlined: an idle turn finds the index as it was, and the read stays off that turn's pages.
[[gnu::noinline]] void read_plugin_index(HandoffWatch& watch, const std::optional<platform::FileStamp>& index,
                                         std::chrono::system_clock::time_point wall) {
    const auto text = platform::read_file(*watch.index);
    watch.named = text ? program_named_in(*text) : std::nullopt;
    watch.named_checked.reset();
    // A write within the same tick of the file clock could leave the stamp as it is, and a
    // read that failed (the host writing it, say) proves nothing about the content.
    watch.index_read = text && platform::settled_before(index, wall) ? index : std::nullopt;
}

}  // namespace

VYR_IDLE_TURN std::optional<std::filesystem::path> handoff_target(HandoffWatch& watch) {
    if (!watch.index) return std::nullopt;
    const auto wall = platform::wall_now();
    const auto index = platform::file_stamp(*watch.index);
    if (!index) {
        watch.index_read.reset();
        return std::nullopt;
    }
    if (index != watch.index_read) read_plugin_index(watch, index, wall);
    if (!watch.named) return std::nullopt;
    const auto program = platform::file_stamp(*watch.named);
    if (!program) return std::nullopt;
    // A program replaced or relinked under the same name has another stamp and is compared again.
    if (program != watch.named_checked) {
        watch.named_is_running = is_running_executable(*watch.named);
        watch.named_checked = program;
    }
    if (watch.named_is_running) return std::nullopt;
    return watch.named;
}

}  // namespace vyr::common
