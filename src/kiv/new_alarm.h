#pragma once
// Timed pulses: the per-agent pulse file, and firing the pulses that fall due into the spool.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/kivery.h"
#include "platform/files.h"

namespace vyr::kiv {

using common::Path;

/// One pending pulse: the text to wake the agent with, due at a Unix second.
struct PulseEntry {
    std::string message;
    std::int64_t epoch = 0;
    friend bool operator==(const PulseEntry&, const PulseEntry&) = default;
};

/// Whole Unix seconds; a clock before 1970 is a fatal stop.
std::int64_t now_secs();

/// <pulses>/<id>.json (the pulses folder is created when missing).
Path pulse_file_path(std::string_view id);

/// "<file>.lock" beside a pulse file: the writers of the file take turns through the OS lock on it.
Path pulse_lock_path(const Path& pulse_file);

/// Appends one pulse. A file that exists but cannot be read is left untouched and reported;
/// text that does not parse is replaced. Write and rename failures are reported too, and so is a
/// writers' lock that another writer held for the whole wait (nothing is written then).
std::expected<void, Error> add_pulse(std::string_view id, std::int64_t epoch, std::string_view message);

/// Removes every pending pulse that `matches`, under the same writers' turn-taking as add_pulse;
/// elements of the file that are not pulses stay. Returns how many were removed (0 leaves the file as it is).
std::expected<std::size_t, Error> remove_pulses(std::string_view id,
                                                const std::function<bool(const PulseEntry&)>& matches);

/// The entries that meet the reading rules, in file order, and the modification time read
/// before the content; (empty, none) for a missing file.
std::pair<std::vector<PulseEntry>, std::optional<platform::FileTime>> load_pulse_file(const Path& path);

/// Replaces the file with exactly these entries, through a sibling temporary file. Silent.
void write_pulse_file(const Path& path, const std::vector<PulseEntry>& entries);

/// What a rewrite after a drain left: the entries the file holds, and the modification time of
/// that file, read while the writers' lock was still held (none when it could not be read).
struct PulseRewrite {
    std::vector<PulseEntry> entries;
    std::optional<platform::FileTime> mtime;
};

/// Rewrites the file after a drain fired the entries of `loaded` that `pending` no longer holds:
/// the file as it is now, without those. Pulses another writer added or removed since `loaded`
/// was read stay added or removed; a missing or unparsable file is replaced by `pending`.
PulseRewrite rewrite_keeping_additions(const Path& path, const std::vector<PulseEntry>& loaded,
                                       std::vector<PulseEntry> pending);

/// The pulse-file text for the entries: "[]" or the two-space indented array without "purpose".
std::string render_pulse_file(const std::vector<PulseEntry>& entries);

/// The entries of a pulse-file text under the reading rules; empty for anything unparsable.
std::vector<PulseEntry> parse_pulse_file(std::string_view text);

// --- due pulses -------------------------------------------------------------------------------

/// The smallest epoch strictly after now_secs(), or none.
std::optional<std::int64_t> next_epoch(const std::vector<PulseEntry>& entries);

/// Fires every due entry in order; returns the pending ones (in order) and how many fired.
std::pair<std::vector<PulseEntry>, std::size_t> fire_due(const std::vector<PulseEntry>& entries,
                                                         std::string_view id);

/// Fires the due entries of the cache, drops them from it and rewrites the file when any fired.
/// Pulses another writer added to the file meanwhile are kept. When it rewrote, returns the
/// modification time of the file the cache now mirrors; none when nothing fired or it is unknown.
std::optional<platform::FileTime> drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                                       const Path& path);

/// Queues "TIMED PULSE (target=…; fired=…): <message>" from the agent to itself. Never fails.
void fire_pulse(const PulseEntry& entry, std::string_view id);

}  // namespace vyr::kiv
