/*
 * Stamps the files a home's listing depends on, together with the time, and compares two such
 * looks to tell whether the earlier listing still holds. Stamps are compared by position, so both
 * looks need the same ids in the same order to match.
 */
#include "fleet/home_look.h"

#include <algorithm>

#include "common/database_look.h"
#include "common/registry.h"
#include "common/spool.h"

namespace vyr::fleet {
namespace {

// The stamps a look at a database reads (its kept log, else the database file).
void add_database(std::vector<std::optional<platform::FileStamp>>& stamps, const common::Path& database) {
    const common::DatabaseLook look = common::look_at_database(common::database_files(database));
    stamps.push_back(look.database);
    stamps.push_back(look.log);
}

}  // namespace

HomeLook look_at_home(const common::Path& kivery, const std::vector<std::string>& ids) {
    HomeLook look{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), {}};
    look.stamps.push_back(platform::file_stamp(kivery));
    add_database(look.stamps, common::registry_file(kivery));
    for (const auto& id : ids) add_database(look.stamps, common::spool_file(id, kivery));
    return look;
}

bool home_unchanged(const HomeLook& earlier, const HomeLook& later, std::chrono::milliseconds trusted_for) {
    // With trusted_for at 5000 ms, a gap of 4999 ms goes on to the stamps and one of 5000 ms does
    // not.
    if (later.mono < earlier.mono || later.mono - earlier.mono >= trusted_for) return false;
    const bool settled = std::ranges::all_of(earlier.stamps, [&](const auto& stamp) {
        return platform::settled_before(stamp, earlier.wall);
    });
    return settled && earlier.stamps == later.stamps;
}

}  // namespace vyr::fleet
