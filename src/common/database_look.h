#pragma once
// A look at a SQLite database's files without opening them: every commit by any process writes
// the write-ahead log (or creates it, where none was kept), so two identical looks, the first of
// them settled, bracket a stretch in which nothing was committed.
#include <chrono>
#include <optional>

#include "common/kivery.h"
#include "platform/file_identity.h"

namespace vyr::common {

/// A database file and its write-ahead log beside it.
struct DatabaseFiles {
    Path database;
    Path log;
};

DatabaseFiles database_files(const Path& database);

/// The files as they stood at one moment, with the clocks read before the files: the log, and the
/// database only when there was no log.
struct DatabaseLook {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
    std::optional<platform::FileStamp> database;
    std::optional<platform::FileStamp> log;
};

/// The files as they stand now, clocks first.
DatabaseLook look_at_database(const DatabaseFiles& files);

/// True when the log (or, without one, the database) exists and its time lies far enough before
/// the look that any later write must show as a different stamp.
bool look_is_settled(const DatabaseLook& look);

/// True while a settled earlier look still vouches that nothing was committed since: less than
/// `trusted_for` has passed (on a monotonic clock that did not go back) and neither file moved,
/// appeared or went away.
bool look_still_holds(const DatabaseLook& earlier, const DatabaseLook& later, std::chrono::milliseconds trusted_for);

}  // namespace vyr::common
