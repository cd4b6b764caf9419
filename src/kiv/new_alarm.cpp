#include "kiv/new_alarm.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <cstdio>
#include <random>

#include "common/agent_lock.h"
#include "common/clock.h"
#include "platform/idle_turn.h"
#include "common/json_text.h"
#include "common/perch.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace vyr::kiv {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The layout both writers share: two-space indentation, UTF-8 unescaped, no final line break.
std::string dump_indented(const ordered_json& list) {
    if (list.empty()) return "[]";
    return list.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
}

// Parses a JSON array; anything else (a byte order mark included, which the parser would skip)
// is kPulseFileUnparsable with the reason.
std::expected<ordered_json, Error> parse_array(std::string_view text) {
    const auto refuse = [](std::string why) { return std::unexpected(Error{kPulseFileUnparsable, std::move(why)}); };
    if (text.starts_with(kUtf8ByteOrderMark)) return refuse("it begins with a byte order mark");
    // The parser takes a NUL byte for the end of the text and would read what came before it as
    // the whole file, whatever follows.
    if (text.find('\0') != std::string_view::npos) return refuse("it holds a NUL byte");
    if (common::json_nesting_depth(text) > common::kJsonNestingLimit) {
        return refuse("arrays and objects nest deeper than " + std::to_string(common::kJsonNestingLimit));
    }
    ordered_json value;
    try {
        value = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string why = e.what();
        // "[json.exception.parse_error.101] parse error at line 3, ...": the tag says nothing to a person.
        if (why.starts_with("[json.exception.")) {
            if (const auto end = why.find("] "); end != std::string::npos) why.erase(0, end + 2);
        }
        // The parser quotes the bytes it choked on; the reason is shown on one line.
        for (char& c : why) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        return refuse(why);
    }
    if (!value.is_array()) return refuse(std::string("it holds a JSON ") + value.type_name() + ", not an array");
    return value;
}

// A whole number that fits a signed 64-bit integer, or none.
std::optional<std::int64_t> int64_of(const ordered_json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

// An element's serial: a key older releases do not write and ignore when they read.
std::optional<std::int64_t> serial_of(const ordered_json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto serial = element.find("serial");
    return serial == element.end() ? std::nullopt : int64_of(*serial);
}

std::optional<PulseEntry> entry_from_json(const ordered_json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
    if (!int64_of(*epoch)) return std::nullopt;
    PulseEntry entry{message->get<std::string>(), *int64_of(*epoch), std::nullopt};
    entry.serial = serial_of(element);
    return entry;
}

// The entries of a parsed list, where each stands, and how many elements are no pulses.
void read_entries(const ordered_json& list, PulseFileRead& read) {
    for (std::size_t place = 0; place < list.size(); ++place) {
        if (auto entry = entry_from_json(list[place])) {
            read.entries.push_back(std::move(*entry));
            read.places.push_back(place);
        } else {
            ++read.not_pulses;
        }
    }
}

std::vector<PulseEntry> entries_of(const ordered_json& list) {
    PulseFileRead read;
    read_entries(list, read);
    return std::move(read.entries);
}

// How long a writer waits for the others before it gives up and writes nothing: two hundred writers
// of a file of thousands of pulses on a busy machine take turns for some seconds.
constexpr std::chrono::milliseconds kWriterWaitLimit{30000};

// Writers take turns through the OS lock on "<file>.lock"; none ever writes without it.
std::expected<platform::FileLock, Error> lock_for_writing(const Path& file) {
    return platform::lock_file(pulse_lock_path(file), kWriterWaitLimit);
}

// "<name>.<pid>-<random>.tmp" beside the file: a temporary file that only this write uses, so a
// rename can only ever publish what its own writer wrote in full.
Path unique_temporary(const Path& path, std::uint64_t salt) {
    Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
    const std::string name = platform::path_to_utf8(path.filename());
    const bool usable = !name.empty() && name.find("\xEF\xBF\xBD") == std::string::npos;
    char unique[40];
    std::snprintf(unique, sizeof unique, ".%u-%016llx.tmp", static_cast<unsigned>(platform::current_pid()),
                  static_cast<unsigned long long>(salt));
    return folder / platform::path_from_utf8((usable ? name : std::string("new_alarm.json")) + unique);
}

// Write a temporary file of its own and rename it onto the target. A temporary file that could not
// be published is removed. The flush comes after the writers' lock is released (see flushed).
std::expected<void, Error> replace_file(const Path& path, std::string_view text) {
    std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(
                                                        std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0;; ++attempt) {
        const Path temporary = unique_temporary(path, random());
        auto written = platform::write_new_file(temporary, text);
        if (!written && written.error().code == platform::kAlreadyExists && attempt < 8) continue;
        if (!written) {
            if (written.error().code != platform::kAlreadyExists) (void)platform::remove_file(temporary);
            return written;
        }
        if (auto renamed = platform::rename_replacing(temporary, path); !renamed) {
            (void)platform::remove_file(temporary);
            return renamed;
        }
        return {};
    }
}

// Asks for the flush of a published file once the lock is released: the flush is the slow part of
// a write, and holding the lock through it made two hundred writers queue for seconds. Its outcome
// does not matter.
template <typename Result>
Result flushed(const Path& path, Result published) {
    if (published) (void)platform::flush_to_disk(path);
    return published;
}

}  // namespace

Path pulse_lock_path(const Path& pulse_file) { return common::agent_lock_beside(pulse_file); }

VYR_IDLE_TURN std::int64_t now_secs() { return common::unix_seconds_now(); }

Path pulse_file_path(std::string_view id) {
    return common::pulses_dir() / platform::path_from_utf8(std::string(id) + ".json");
}

namespace {

// The last serial given out: the sequence file's number, or the highest serial in the list when
// that is higher (a sequence file lost or cut short by a crash). 0 before the first.
std::int64_t last_serial(const Path& path, const ordered_json& list) {
    std::int64_t last = 0;
    if (const auto text = platform::read_file(pulse_serial_path(path))) {
        std::int64_t stored = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), stored);
        if (ec == std::errc{} && end == text->data() + text->size() && stored > 0) last = stored;
    }
    for (const auto& element : list) {
        if (const auto serial = serial_of(element); serial && *serial > last) last = *serial;
    }
    return last;
}

std::expected<PulseEntry, Error> append_locked(const Path& path, std::int64_t epoch, std::string_view message) {
    auto lock = lock_for_writing(path);
    if (!lock) return std::unexpected(lock.error());
    ordered_json list = ordered_json::array();
    if (common::entry_exists(path)) {
        auto text = platform::read_file(path);
        // A file that is there but cannot be read may hold pulses: never replace it blindly.
        if (!text) return std::unexpected(text.error());
        // Text that does not parse may be pulses someone mistyped: refuse rather than replace them.
        auto existing = parse_array(*text);
        if (!existing) return std::unexpected(existing.error());
        list = std::move(*existing);
    }
    PulseEntry added{std::string(message), epoch, std::nullopt};
    ordered_json pulse = ordered_json::object();
    pulse["epoch"] = epoch;
    pulse["message"] = std::string(message);
    pulse["purpose"] = std::string(message);
    // The serial is counted on from a file of its own: the pulse file alone would forget the last
    // one once every pulse has fired, and the next pulse would take it up again.
    if (const std::int64_t last = last_serial(path, list); last < std::numeric_limits<std::int64_t>::max()) {
        added.serial = last + 1;
        pulse["serial"] = *added.serial;
    }
    list.push_back(std::move(pulse));

    std::string text;
    try {
        text = dump_indented(list);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{0, e.what()});
    }
    // Counted before the pulse is published: a crash in between skips a serial, never repeats one.
    if (added.serial) {
        if (auto counted = platform::write_file(pulse_serial_path(path), std::to_string(*added.serial)); !counted) {
            return std::unexpected(counted.error());
        }
    }
    if (auto replaced = replace_file(path, text); !replaced) return std::unexpected(replaced.error());
    return added;
}

std::expected<std::size_t, Error> remove_locked(const Path& path, const std::function<bool(const PulseEntry&)>& matches) {
    auto lock = lock_for_writing(path);
    if (!lock) return std::unexpected(lock.error());
    if (!common::entry_exists(path)) return 0;
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto list = parse_array(*text);
    if (!list) return std::unexpected(list.error());
    ordered_json kept = ordered_json::array();
    std::size_t removed = 0;
    for (auto& element : *list) {
        const auto entry = entry_from_json(element);
        if (entry && matches(*entry)) {
            ++removed;
        } else {
            kept.push_back(std::move(element));
        }
    }
    if (removed == 0) return 0;
    std::string rendered;
    try {
        rendered = dump_indented(kept);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{0, e.what()});
    }
    if (auto replaced = replace_file(path, rendered); !replaced) return std::unexpected(replaced.error());
    return removed;
}

}  // namespace

Path pulse_serial_path(const Path& pulse_file) { return Path(pulse_file) += ".seq"; }

std::expected<PulseEntry, Error> add_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
    const Path path = pulse_file_path(id);
    return flushed(path, append_locked(path, epoch, message));
}

std::expected<std::size_t, Error> remove_pulses(std::string_view id,
                                                const std::function<bool(const PulseEntry&)>& matches) {
    const Path path = pulse_file_path(id);
    auto removed = remove_locked(path, matches);
    if (removed && *removed > 0) (void)platform::flush_to_disk(path);
    return removed;
}

std::vector<PulseEntry> parse_pulse_file(std::string_view text) {
    const auto list = parse_array(text);
    return list ? entries_of(*list) : std::vector<PulseEntry>{};
}

PulseFileRead read_pulse_file(const Path& path) {
    if (!common::entry_exists(path)) return {};
    PulseFileRead read;
    read.mtime = platform::modification_time(path);
    const auto text = platform::read_file(path);
    if (!text) {
        read.problem = text.error();
        return read;
    }
    auto list = parse_array(*text);
    if (!list) read.problem = list.error();
    else read_entries(*list, read);
    return read;
}

std::pair<std::vector<PulseEntry>, std::optional<platform::FileTime>> load_pulse_file(const Path& path) {
    auto read = read_pulse_file(path);
    return {std::move(read.entries), read.mtime};
}

std::string unparsable_pulse_file_text(const Path& path, const Error& problem) {
    return "pulse file " + platform::path_to_utf8(path) + " does not parse: " + problem.message;
}

std::string not_pulses_text(const Path& path, std::size_t count) {
    return "pulse file " + platform::path_to_utf8(path) + " holds " + std::to_string(count) +
           (count == 1 ? " element that is no pulse" : " elements that are no pulses") +
           " (\"epoch\" must be a whole number, \"message\" a string); kept in the file, never fired";
}

std::expected<void, Error> publish_pulse_file_without(const Path& path, const PulseFileRead& read,
                                                      const std::vector<std::size_t>& gone) {
    const auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto list = parse_array(*text);
    if (!list) return std::unexpected(list.error());
    std::vector<bool> dropped(list->size(), false);
    for (const std::size_t index : gone) {
        if (index < read.places.size() && read.places[index] < dropped.size()) dropped[read.places[index]] = true;
    }
    ordered_json kept = ordered_json::array();
    for (std::size_t place = 0; place < list->size(); ++place) {
        if (!dropped[place]) kept.push_back(std::move((*list)[place]));
    }
    std::string rendered;
    try {
        rendered = dump_indented(kept);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{0, e.what()});
    }
    return replace_file(path, rendered);
}

std::string render_pulse_file(const std::vector<PulseEntry>& entries) {
    ordered_json list = ordered_json::array();
    for (const auto& entry : entries) {
        ordered_json pulse = ordered_json::object();
        pulse["epoch"] = entry.epoch;
        pulse["message"] = entry.message;
        if (entry.serial) pulse["serial"] = *entry.serial;
        list.push_back(std::move(pulse));
    }
    try {
        return dump_indented(list);
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

std::expected<platform::FileLock, Error> lock_pulse_file(const Path& file, std::chrono::milliseconds limit) {
    return platform::lock_file(pulse_lock_path(file), limit);
}

std::expected<void, Error> publish_pulse_file(const Path& path, const std::vector<PulseEntry>& entries) {
    return replace_file(path, render_pulse_file(entries));
}

void write_pulse_file(const Path& path, const std::vector<PulseEntry>& entries) {
    // Without the lock nothing is written: the old file stays, as after any failed write.
    const auto published = [&]() -> std::expected<void, Error> {
        auto lock = lock_for_writing(path);
        if (!lock) return std::unexpected(lock.error());
        return publish_pulse_file(path, entries);
    };
    (void)flushed(path, published());
}

}  // namespace vyr::kiv
