#include "common/home_lookup.h"

#include <algorithm>
#include <filesystem>

#include "common/census.h"
#include "common/kivery.h"
#include "common/registry_memo.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vyr::common {

void settle_relative_home() {
    const auto home = platform::env_text("VYR_HOME");
    if (!home || home->empty()) return;
    const Path given = platform::path_from_utf8(*home);
    if (given.is_absolute()) return;
    std::error_code ec;
    const Path absolute = std::filesystem::absolute(given, ec);
    if (ec) return;
    platform::set_env("VYR_HOME", platform::path_to_utf8(absolute.lexically_normal()));
}

bool agent_stored_here(std::string_view id) {
    // A home that cannot be looked into stores nothing this can see; the command that goes on to
    // use it says why it cannot.
    const Path root = resolve_home_root();
    const Path kivery = root / "kivery";
    if (entry_exists(kivery / platform::path_from_utf8(id))) return true;
    if (entry_exists(root / "pulses" / platform::path_from_utf8(std::string(id) + ".json"))) return true;
    if (!entry_exists(kivery)) return false;
    return registered_here(id, kivery);
}


}  // namespace vyr::common
