// The host's plugin index, which the host (or anyone who can write the user's profile) writes:
// the program found is exactly the one the first "vyr@tolvek" record names, when it exists, and
// nothing else.
//
// Input: the index's text. A folder "p" beside it holds an agent program, so an index naming
// "p" shows that a relative path is never taken, however real the program behind it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "common/plugin_lookup.h"
#include "platform/files.h"
#include "platform/spawn.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path index_file;

// The first record's installPath, each step taken only on the type the index format gives it.
std::optional<std::string> reference_install_path(std::string_view text) {
    if (!vyr::fuzz::reference_valid_utf8(text)) return std::nullopt;
    const Json index = vyr::fuzz::reference_json<Json>(text);
    if (index.is_discarded()) return std::nullopt;
    const Json::json_pointer plugins("/plugins");
    if (!index.is_object() || !index.contains(plugins) || !index[plugins].is_object()) return std::nullopt;
    const Json& entry = index[plugins];
    if (!entry.contains("vyr@tolvek")) return std::nullopt;
    const Json& records = entry["vyr@tolvek"];
    if (!records.is_array() || records.empty() || !records[0].is_object()) return std::nullopt;
    const Json& first = records[0];
    if (!first.contains("installPath") || !first["installPath"].is_string()) return std::nullopt;
    return first["installPath"].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string profile = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    profile += "/vyr-fuzz-plugins-" + std::to_string(getpid());
    fs::create_directories(fs::path(profile) / ".claude" / "plugins");
    fs::create_directories(fs::path(profile) / "p");
    (void)vyr::platform::write_file(fs::path(profile) / "p" / vyr::platform::installed_program_name(), "");
    setenv("USERPROFILE", profile.c_str(), 1);
    index_file = fs::path(profile) / ".claude" / "plugins" / "installed_plugins.json";
    // Relative install paths are taken from the current folder: the profile, here.
    if (chdir(profile.c_str()) != 0) std::abort();
    static const std::string removed_at_exit = profile;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(removed_at_exit, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    VYR_REQUIRE(vyr::platform::write_file(index_file, text).has_value());
    const auto found = vyr::common::find_installed_kiv();
    const auto install_path = reference_install_path(text);
    if (!found && vyr::fuzz::may_refuse_as_too_deep(text)) return 0;
    if (!install_path) {
        VYR_REQUIRE(!found);
        return 0;
    }
    const fs::path folder = vyr::platform::path_from_utf8(*install_path);
    const fs::path candidate = folder / vyr::platform::installed_program_name();
    std::error_code ec;
    // A path that is empty or relative would resolve against the project folder: never a target.
    const bool exists = folder.is_absolute() && fs::exists(fs::status(candidate, ec));
    VYR_REQUIRE(found.has_value() == exists);
    if (found) VYR_REQUIRE(*found == candidate);
    return 0;
}
