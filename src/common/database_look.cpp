#include "common/database_look.h"
#include "common/idle_turn.h"
#include "platform/clocks.h"

namespace vyr::common {

DatabaseFiles database_files(const Path& database) {
    DatabaseFiles files{database, database};
    files.log += "-wal";
    return files;
}

VYR_IDLE_TURN DatabaseLook look_at_database(const DatabaseFiles& files) {
    return DatabaseLook{platform::wall_now(), platform::steady_now(),
                        platform::file_stamp(files.database), platform::file_stamp(files.log)};
}

bool look_is_settled(const DatabaseLook& look) {
    return look.database && platform::settled_before(look.database, look.wall) &&
           platform::settled_before(look.log, look.wall);
}

VYR_IDLE_TURN bool look_still_holds(const DatabaseLook& earlier, const DatabaseLook& later, std::chrono::milliseconds trusted_for) {
    if (later.mono < earlier.mono || later.mono - earlier.mono >= trusted_for) return false;
    return earlier.database == later.database && earlier.log == later.log;
}

}  // namespace vyr::common
