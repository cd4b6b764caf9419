#include "common/kivery.h"

#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/idle_turn.h"
#include "platform/data_home.h"
#include "platform/env.h"
#include "platform/file_identity.h"
#include "platform/files.h"

namespace vyr::common {
namespace {

// A variable that is set, valid Unicode and not empty.
std::optional<std::string> non_empty_env(const char* name) {
    auto value = platform::env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// "cannot create <path>: <why in words>": a part of the path that is a file, a folder this user
// may not write, or else the system's description, never its number alone.
std::string folder_creation_failure(const Path& path, const std::error_code& ec) {
    const std::string start = "cannot create " + platform::path_to_utf8(path) + ": ";
    // The nearest entry above the folder that exists says why in words when it is no folder.
    for (Path above = path.parent_path(); !above.empty(); above = above.parent_path()) {
        std::error_code status_ec;
        const auto type = std::filesystem::status(above, status_ec).type();
        if (type == std::filesystem::file_type::not_found) {
            if (above.parent_path() == above) break;
            continue;
        }
        if (type != std::filesystem::file_type::directory && type != std::filesystem::file_type::none) {
            return start + platform::path_to_utf8(above) + " is a file, not a folder";
        }
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
            return start + "this user may not create folders in " + platform::path_to_utf8(above);
        }
        break;
    }
    if (ec == std::errc::read_only_file_system) return start + "the file system is read-only";
    if (ec == std::errc::no_space_on_device) return start + "the disk is full";
    if (ec == std::errc::filename_too_long) return start + "the path is too long";
    return start + ec.message();
}

// Creates the folder when nothing exists there yet; a failure is a fatal stop with the given text.
void ensure_folder(const Path& path, std::string_view fatal_text) {
    if (entry_exists(path)) return;
    if (const auto ec = create_folders(path)) fatal_stop(fatal_text, folder_creation_failure(path, ec));
}

// The XDG base-directory rule: a relative XDG_DATA_HOME is invalid and ignored.
Path xdg_home_root() {
    if (auto data = non_empty_env("XDG_DATA_HOME")) {
        if (Path folder = platform::path_from_utf8(*data); folder.is_absolute()) return folder / "vyr";
    }
    if (auto home = non_empty_env("HOME")) return platform::path_from_utf8(*home) / ".local" / "share" / "vyr";
    fatal_stop("HOME or VYR_HOME must be set", "neither names a folder for the tool's home");
}

}  // namespace

// One metadata query by name: under Wine that is one host stat, where the C runtime's stat
// would open the folder through the Wine server.
VYR_IDLE_TURN bool entry_exists(const Path& path) { return platform::file_stamp(path).has_value(); }

namespace {

bool is_folder(const Path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::error_code create_folders(const Path& path) {
    // The missing folders from the path up to the first one that exists. One that cannot be looked
    // at (a parent that is not searchable) is tried too: its creation then reports why.
    std::vector<Path> missing;
    for (Path folder = path; !folder.empty(); folder = folder.parent_path()) {
        std::error_code ec;
        const auto type = std::filesystem::status(folder, ec).type();
        if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) break;
        missing.push_back(folder);
        if (type == std::filesystem::file_type::none || folder.parent_path() == folder) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Owner-only on POSIX: other local accounts have no business in the tool's state.
        const auto ec = platform::create_folder(*it);
        if (ec && !is_folder(*it)) return ec;
    }
    return {};
}

std::string describe_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Path resolve_home_root() {
    if (auto home = non_empty_env("VYR_HOME")) return platform::path_from_utf8(*home);
    if (platform::data_home_convention() == platform::DataHomeConvention::xdg_data_home) return xdg_home_root();
    if (auto local = non_empty_env("LOCALAPPDATA")) return platform::path_from_utf8(*local) / "vyr";
    if (auto profile = platform::env_text("USERPROFILE")) {
        return platform::path_from_utf8(*profile) / "AppData" / "Local" / "vyr";
    }
    fatal_stop("LOCALAPPDATA or USERPROFILE must be set on Windows", "environment variable not found");
}

Path home_root() {
    Path root = resolve_home_root();
    ensure_folder(root, non_empty_env("VYR_HOME") ? "Failed to create VYR_HOME directory"
                                                  : "Failed to create vyr home directory");
    return root;
}

Path kivery_dir() {
    Path dir = home_root() / "kivery";
    ensure_folder(dir, "Failed to create kivery directory");
    return dir;
}

Path pulses_dir() {
    Path dir = home_root() / "pulses";
    ensure_folder(dir, "Failed to create pulse directory");
    return dir;
}

Path perch_dir(std::string_view id) { return kivery_dir() / platform::path_from_utf8(id); }

Path info_json_path(std::string_view id) { return perch_dir(id) / "info.json"; }

Path ready_path(std::string_view id) { return perch_dir(id) / "ready"; }

std::string slash_path(const Path& path) {
    std::string text = platform::path_to_utf8(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

std::string stored_agent_id(std::string_view id) {
    if (!platform::names_ignore_case()) return std::string(id);
    const Path home = resolve_home_root();
    if (auto perch = platform::stored_name(home / "kivery", id)) return *perch;
    constexpr std::string_view kPulseSuffix = ".json";
    if (auto pulses = platform::stored_name(home / "pulses", std::string(id) + std::string(kPulseSuffix));
        pulses && pulses->ends_with(kPulseSuffix)) {
        return pulses->substr(0, pulses->size() - kPulseSuffix.size());
    }
    return std::string(id);
}

}  // namespace vyr::common
