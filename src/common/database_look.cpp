#include "common/database_look.h"
#include "platform/idle_turn.h"
#include "platform/clocks.h"

namespace vyr::common {

DatabaseFiles database_files(const Path& database) {
    DatabaseFiles files{database, database};
    files.log += "-wal";
    return files;
}

// In write-ahead-log mode every commit writes the log, and the writers keep the log between their
// connections: while it is there it alone shows a commit, and the database file is looked at only
// when it is not.
VYR_IDLE_TURN DatabaseLook look_at_database(const DatabaseFiles& files) {
    DatabaseLook look{platform::wall_now(), platform::steady_now(), std::nullopt, platform::file_stamp(files.log)};
    if (!look.log) look.database = platform::file_stamp(files.database);
    return look;
}

bool look_is_settled(const DatabaseLook& look) {
    if (look.log) return platform::settled_before(look.log, look.wall);
    return look.database && platform::settled_before(look.database, look.wall);
}

VYR_IDLE_TURN bool look_still_holds(const DatabaseLook& earlier, const DatabaseLook& later, std::chrono::milliseconds trusted_for) {
    if (later.mono < earlier.mono || later.mono - earlier.mono >= trusted_for) return false;
    return earlier.database == later.database && earlier.log == later.log;
}

}  // namespace vyr::common
