#pragma once
// A look at what the bridge's listing of its home reads, without opening anything: the perch
// folder (a perch made or removed moves it), the registry and each agent's spool (every commit
// moves a database's log). Two identical looks, the first settled, bracket a stretch in which the
// listing would have found the same registry rows, perches and queued messages; only a process
// that ended without a word escapes it, which the bridge's look at each listening agent's process
// at every roster refresh catches.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "platform/file_identity.h"

namespace vyr::fleet {

struct HomeLook {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
    std::vector<std::optional<platform::FileStamp>> stamps;  // the perch folder, the registry, each spool
};

/// The home's files as they stand now, clocks first; `ids` are the agents the last listing found.
HomeLook look_at_home(const common::Path& kivery, const std::vector<std::string>& ids);

/// True while a settled earlier look still vouches for the later one: less than `trusted_for` has
/// passed and no file moved, appeared or went away.
bool home_unchanged(const HomeLook& earlier, const HomeLook& later, std::chrono::milliseconds trusted_for);

}  // namespace vyr::fleet
