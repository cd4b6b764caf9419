#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <tuple>

#include "platform/idle_turn.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/render.h"

namespace vyr::kiv {
namespace {

// A message inside the trace's list: quotes and backslashes escaped, control characters visible.
std::string quoted_for_trace(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // The C1 controls U+0080..U+009F are two bytes in UTF-8.
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(text[++i]));
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string entries_for_trace(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + std::to_string(entries[i].epoch) + ", " + quoted_for_trace(entries[i].message) + ")";
    }
    return out + "]";
}

}  // namespace

VYR_IDLE_TURN std::optional<std::int64_t> next_epoch(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return std::nullopt;  // an agent without pulses asks every turn: no clock read
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const auto& entry : entries) {
        if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
    }
    return next;
}

VYR_IDLE_TURN bool has_due_entry(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return false;
    const std::int64_t now = now_secs();
    return std::any_of(entries.begin(), entries.end(), [now](const PulseEntry& entry) { return entry.epoch <= now; });
}

namespace {

// A drain waits this long for another writer; past it, the loop tries again later instead of
// leaving its turn stuck behind a writer that hangs.
constexpr std::chrono::milliseconds kDrainLockWait{5000};

using EntryKey = std::tuple<std::int64_t, std::string, std::optional<std::int64_t>>;

EntryKey key_of(const PulseEntry& entry) { return {entry.epoch, entry.message, entry.serial}; }

// The due entries of the file that a row, committed after the file took its present form, already
// fired: a run that ended between its commit and its rewrite. A row names the serial of the entry
// it fired, so a twin added after the firing is never taken for it; entries without a serial
// (written by hand or by an older release) are matched by their text, counted per distinct entry,
// so two identical entries with one row fire once more. None when the spool cannot be asked, and
// then firing goes ahead: delivered twice beats lost.
std::map<EntryKey, std::size_t> fired_before_a_crash(std::string_view id, const std::vector<PulseEntry>& due,
                                                     const std::optional<platform::FileTime>& mtime) {
    std::map<EntryKey, std::size_t> found;
    if (due.empty() || !mtime) return found;
    std::vector<PulseEntry> distinct;
    for (const auto& entry : due) {
        if (found.emplace(key_of(entry), 0).second) distinct.push_back(entry);
    }
    // Floor division: a write a fraction of a second before 1970 still belongs to the second before.
    const std::int64_t ns = mtime->modified_ns;
    const std::int64_t second = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
    const auto counts = count_spooled_pulses(id, distinct, second);
    if (!counts) return {};
    for (std::size_t i = 0; i < distinct.size(); ++i) found[key_of(distinct[i])] = (*counts)[i];
    return found;
}

// The drain proper, while the caller holds the writers' lock. True in `rewrote` when it
// published a new file.
PulseDrain drain_locked(const Path& path, std::string_view id, bool& rewrote) {
    PulseDrain drain;
    // Under the lock the file cannot change: what it holds now is what may fire, so a pulse that a
    // cancel removed a moment ago stays unfired, and the time read here is the file's until we write.
    auto read = read_pulse_file(path);
    if (read.problem) {
        drain.problem = std::move(read.problem);
        return drain;
    }
    drain.drained = true;
    drain.mtime = read.mtime;
    const std::int64_t now = now_secs();
    std::vector<PulseEntry> due;
    for (const auto& entry : read.entries) {
        if (entry.epoch <= now) due.push_back(entry);
    }
    auto already = fired_before_a_crash(id, due, read.mtime);
    std::vector<PulseEntry> left;
    std::vector<std::size_t> gone;  // indexes into read.entries of those that leave the file
    left.reserve(read.entries.size());
    for (std::size_t index = 0; index < read.entries.size(); ++index) {
        const PulseEntry& entry = read.entries[index];
        if (entry.epoch > now) {
            left.push_back(entry);
            continue;
        }
        if (auto it = already.find(key_of(entry)); it != already.end() && it->second > 0) {
            --it->second;
            ++drain.already_spooled;
            gone.push_back(index);
            continue;
        }
        ++drain.fired;
        if (fire_pulse(entry, id)) {
            ++drain.spooled;
            gone.push_back(index);
            common::test_point("pulse-spooled-before-rewrite");
        } else {
            ++drain.held_back;
            left.push_back(entry);
        }
    }
    if (!gone.empty()) {
        // Should the rewrite fail, the rows are committed and the file still holds their entries:
        // the next drain finds the rows and drops the entries then. Whatever is no pulse of ours
        // (an element hand-written wrong, keys of a later release) stays as it was written.
        rewrote = publish_pulse_file_without(path, read, gone).has_value();
        // Read while still holding the lock: a writer that comes next cannot have changed it yet.
        if (rewrote) drain.mtime = platform::modification_time(path);
    }
    drain.entries = std::move(left);
    return drain;
}

}  // namespace

PulseDrain drain_pulse_file(const Path& path, std::string_view id) {
    bool rewrote = false;
    PulseDrain drain;
    {
        const auto lock = lock_pulse_file(path, kDrainLockWait);
        if (!lock) {
            drain.problem = lock.error();
            return drain;
        }
        drain = drain_locked(path, id, rewrote);
    }
    // The flush is the slow part of a write: it comes after the lock is released.
    if (rewrote) (void)platform::flush_to_disk(path);
    return drain;
}

namespace {

// The drain of a cache with entries: no idle turn without pulses comes here, so it stays off the
// few pages such a turn runs on.
[[gnu::noinline]] PulseDrain drain_entries(std::vector<PulseEntry>& cache, std::string_view id, const Path& path) {
    const std::int64_t now = now_secs();
    if (common::trace_enabled()) {
        write_error_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entries_for_trace(cache));
    }
    // The cache decides whether the file needs reading at all: an idle turn costs no read.
    PulseDrain drain;
    if (has_due_entry(cache)) drain = drain_pulse_file(path, id);
    if (drain.drained) cache = drain.entries;
    if (common::trace_enabled()) {
        write_error_line("[DRAIN-DEBUG] fired=" + std::to_string(drain.fired) + ", remaining=" + std::to_string(cache.size()));
    }
    return drain;
}

// Tracing is off in normal runs: its text building stays off an idle turn's pages too.
[[gnu::cold]] void trace_drain_called(std::size_t entries) {
    write_error_line("[DRAIN-DEBUG] called with " + std::to_string(entries) + " entries");
}

}  // namespace

VYR_IDLE_TURN PulseDrain drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id, const Path& path) {
    if (common::trace_enabled()) trace_drain_called(cache.size());
    if (cache.empty()) {
        if (common::trace_enabled()) write_error_line("[DRAIN-DEBUG] cache empty, returning early");
        return {};
    }
    return drain_entries(cache, id, path);
}

}  // namespace vyr::kiv
