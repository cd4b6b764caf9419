#pragma once
// Timed pulses: the per-agent pulse file, and firing the pulses that fall due into the spool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "common/kivery.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace vyr::kiv {

using common::Path;

/// One pending pulse: the text to wake the agent with, due at a Unix second, and the serial that
/// add_pulse gave it: a number no other pulse of the agent had or gets, so that two pulses with
/// the same text and time stay two (none for an entry written by hand or by an older release).
struct PulseEntry {
    std::string message;
    std::int64_t epoch = 0;
    std::optional<std::int64_t> serial;
    friend bool operator==(const PulseEntry&, const PulseEntry&) = default;
};

/// Whole Unix seconds; a clock before 1970 is a fatal stop.
std::int64_t now_secs();

/// <pulses>/<id>.json (the pulses folder is created when missing).
Path pulse_file_path(std::string_view id);

/// "<file>.lock" beside a pulse file: the agent's lock (common/agent_lock.h), which every writer
/// of the file takes in turn.
Path pulse_lock_path(const Path& pulse_file);

/// The error code of a pulse file whose text does not parse: nobody rewrites such a file.
inline constexpr int kPulseFileUnparsable = -30;

/// "<file>.seq" beside a pulse file: the last serial given to a pulse of the agent.
Path pulse_serial_path(const Path& pulse_file);

/// Appends one pulse with the next serial of the agent and returns it as added. A file that exists
/// but cannot be read, or whose text does not parse, is left untouched and reported
/// (kPulseFileUnparsable for the latter). Write and rename failures are reported too, and so is a
/// writers' lock that another writer held for the whole wait (nothing is written then).
std::expected<PulseEntry, Error> add_pulse(std::string_view id, std::int64_t epoch, std::string_view message);

/// Removes every pending pulse that `matches`, under the same writers' turn-taking as add_pulse;
/// elements of the file that are not pulses stay. Returns how many were removed (0 leaves the file
/// as it is). A file that cannot be read or does not parse is reported and left as it is.
std::expected<std::size_t, Error> remove_pulses(std::string_view id,
                                                const std::function<bool(const PulseEntry&)>& matches);

/// The entries that meet the reading rules, in file order, and the modification time read
/// before the content; (empty, none) for a missing file.
std::pair<std::vector<PulseEntry>, std::optional<platform::FileTime>> load_pulse_file(const Path& path);

/// What one read of a pulse file found: the entries, the modification time read before the
/// content, and why the entries may not be the file's whole story (unreadable, or
/// kPulseFileUnparsable with the parser's words).
struct PulseFileRead {
    std::vector<PulseEntry> entries;
    std::optional<platform::FileTime> mtime;
    std::optional<Error> problem;
    std::vector<std::size_t> places;  // where each entry stands among the file's elements
    std::size_t not_pulses = 0;       // elements that are no pulse (an epoch that is no whole number, say)
};

/// load_pulse_file with its problem kept; a missing file is no pulses and no problem.
PulseFileRead read_pulse_file(const Path& path);

/// "pulse file <path> does not parse: <why>": the one line every reader shows for such a file.
std::string unparsable_pulse_file_text(const Path& path, const Error& problem);

/// The line for a file holding elements that are no pulses; they stay in the file and never fire.
std::string not_pulses_text(const Path& path, std::size_t count);

/// Replaces the file with what the read found, less the entries at the given indexes of
/// `read.entries`: every other element stays exactly as written, keys this release does not know
/// and elements that are no pulses included. The caller holds the writers' lock and read the
/// file under it. No flush.
std::expected<void, Error> publish_pulse_file_without(const Path& path, const PulseFileRead& read,
                                                      const std::vector<std::size_t>& gone);

/// The writers' lock of a pulse file, waited for at most `limit` while another writer holds it.
std::expected<platform::FileLock, Error> lock_pulse_file(const Path& file, std::chrono::milliseconds limit);

/// Replaces the file with exactly these entries, through a sibling temporary file of its own;
/// the caller holds the writers' lock. No flush.
std::expected<void, Error> publish_pulse_file(const Path& path, const std::vector<PulseEntry>& entries);

/// Replaces the file with exactly these entries, through a sibling temporary file. Silent.
void write_pulse_file(const Path& path, const std::vector<PulseEntry>& entries);

/// The pulse-file text for the entries: "[]" or the two-space indented array without "purpose".
std::string render_pulse_file(const std::vector<PulseEntry>& entries);

/// The entries of a pulse-file text under the reading rules; empty for anything unparsable.
std::vector<PulseEntry> parse_pulse_file(std::string_view text);

// --- due pulses -------------------------------------------------------------------------------

/// The smallest epoch strictly after now_secs(), or none.
std::optional<std::int64_t> next_epoch(const std::vector<PulseEntry>& entries);

/// True when an entry's epoch is not after now_secs().
bool has_due_entry(const std::vector<PulseEntry>& entries);

/// What a drain did. When `drained`, the pulse file was read under the writers' lock and `entries`
/// is what it holds now; `mtime` is the file's modification time read under that lock, after the
/// drain's own rewrite when there was one.
struct PulseDrain {
    bool drained = false;
    std::vector<PulseEntry> entries;
    std::optional<platform::FileTime> mtime;
    std::size_t fired = 0;      // handed to fire_pulse
    std::size_t spooled = 0;    // of those, committed to the spool and gone from the file
    std::size_t held_back = 0;  // of those, not spooled: they stay in the file for a later try
    std::size_t already_spooled = 0;  // dropped without firing: a row from before a crash holds them
    std::optional<Error> problem;     // why nothing was drained (lock, read, unparsable text)
};

/// Under the writers' lock: reads the file, fires its due entries, rewrites it without those
/// whose spool row was committed, releases. A due entry whose row an earlier run committed while
/// the file already held it (a crash between commit and rewrite) is dropped without firing again.
/// A file that does not parse is never rewritten and fires nothing.
PulseDrain drain_pulse_file(const Path& path, std::string_view id);

/// Fires the due entries of the pulse file when the cache holds any (an idle call reads no file)
/// and makes the cache mirror the file as the drain left it.
PulseDrain drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id, const Path& path);

/// Spool rows of the agent that fired an entry, created at or after the second: for an entry with
/// a serial the rows that carry it; for one without, rows without a serial whose body is "TIMED
/// PULSE (target=<its target>; fired=<a time>): <its message>" (sender the agent). One count per
/// entry asked for (give each distinct entry once); none when the spool cannot be read.
std::optional<std::vector<std::size_t>> count_spooled_pulses(std::string_view id, const std::vector<PulseEntry>& entries,
                                                             std::int64_t since_second);

/// Queues "TIMED PULSE (target=…; fired=…): <message>" from the agent to itself; true when the row
/// was committed. A failure is reported on standard error ("[FIRE-ERROR]", "[FIRE-PANIC]").
bool fire_pulse(const PulseEntry& entry, std::string_view id);

/// When a loop may try again due pulses that could not be fired: the pause doubles from two
/// seconds up to thirty while the failures go on, so a broken spool costs a line now and then,
/// not one per turn.
struct PulseRetry {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::chrono::milliseconds pause{0};
};

/// True when no failure asks the loop to wait before draining again.
bool may_drain_now(const PulseRetry& retry, std::chrono::steady_clock::time_point now);

/// Records a drain's outcome: a clean one clears the pause, one that left due pulses behind doubles it.
void note_drain(PulseRetry& retry, const PulseDrain& drain, std::chrono::steady_clock::time_point now);

}  // namespace vyr::kiv
