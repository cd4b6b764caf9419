#pragma once
// Whether a take that only looks for queued messages may be skipped: every commit to a spool,
// by any process, writes spool.db or its write-ahead log, so when neither file moved since a
// take that found nothing, the same take would find nothing again.
#include <chrono>
#include <optional>
#include <string_view>

#include "common/database_look.h"
#include "common/kivery.h"

namespace vyr::common {

/// What a take that came back empty proved: no ready message, or no queued message at all
/// (deferred ones included, which only the full takes see).
enum class SpoolEmptiness { ready, all };

/// The spool's files as seen just before a take, with the clocks read before the files.
using SpoolLook = DatabaseLook;

/// The look taken before the last take that found the spool empty, while it still holds.
struct QuietSpool {
    SpoolLook look;
    SpoolEmptiness proved = SpoolEmptiness::ready;
};

/// Metadata alone is trusted at most this long, then a full take runs whatever the files show.
/// A long net is safe: every local file system that SQLite's write-ahead log works on moves a
/// file's size, time or identity on each commit, and the settle rule of note_empty_take covers
/// clocks too coarse to show a write in the same tick. Network file systems, whose caches could
/// hide a write, are outside what the write-ahead log supports at all. A take costs as much as
/// many idle turns, so a short net would be most of an idle agent's CPU.
inline constexpr std::chrono::milliseconds kSpoolRecheck{60000};

/// The poll loop's memory of its spool between turns; no quiet spool means "take".
struct SpoolGate {
    std::optional<QuietSpool> quiet;
    std::chrono::milliseconds recheck = kSpoolRecheck;
};

/// A gate with the recheck period that KIV_TEST_SPOOL_RECHECK_MS sets (tests only: a long one
/// shows that the metadata alone loses nothing), else kSpoolRecheck.
SpoolGate new_spool_gate();

/// The two files whose stamps a look compares: spool.db and its write-ahead log.
using SpoolFiles = DatabaseFiles;

/// The spool files of the agent in that kivery folder.
SpoolFiles spool_files(std::string_view id, const Path& kivery);

/// spool.db and spool.db-wal as they stand now, clocks first.
SpoolLook look_at_spool(const SpoolFiles& files);

/// False only when the gate holds an emptiness proof good for `wanted`, younger than
/// kSpoolRecheck, and both files look exactly as they did then.
bool spool_take_needed(const SpoolGate& gate, SpoolEmptiness wanted, const SpoolLook& now);

/// Records an empty take made right after `before` was looked at; a file time too close to that
/// look leaves the gate empty, so the next turn takes again.
void note_empty_take(SpoolGate& gate, const SpoolLook& before, SpoolEmptiness proved);

/// A take that found messages, a failed take, or a write of the loop's own.
void note_spool_changed(SpoolGate& gate);

}  // namespace vyr::common
