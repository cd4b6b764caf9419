#include "kiv/new_alarm.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <cstdio>
#include <random>

#include "common/clock.h"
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

// Parses a JSON array; none for anything else, a byte order mark included (the parser would skip it).
std::optional<ordered_json> parse_array(std::string_view text) {
    if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
    auto value = common::parse_json_text(text);
    if (!value || !value->is_array()) return std::nullopt;
    return value;
}

std::optional<PulseEntry> entry_from_json(const ordered_json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
    if (!epoch->is_number_integer()) return std::nullopt;
    if (epoch->is_number_unsigned() &&
        epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return PulseEntry{message->get<std::string>(), epoch->get<std::int64_t>()};
}

// How long a writer waits for the others before it gives up and writes nothing: two hundred writers
// of a file of thousands of pulses on a busy machine take turns for some seconds.
constexpr std::chrono::milliseconds kWriterWaitLimit{30000};

// Writers take turns through the OS lock on "<file>.lock"; none ever writes without it.
std::expected<platform::FileLock, Error> lock_pulse_file(const Path& file) {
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

// The entries that `loaded` holds and `pending` does not: what the drain fired.
std::vector<PulseEntry> fired_entries(const std::vector<PulseEntry>& loaded, const std::vector<PulseEntry>& pending) {
    std::map<std::pair<std::int64_t, std::string>, std::size_t> kept;
    for (const auto& entry : pending) ++kept[{entry.epoch, entry.message}];
    std::vector<PulseEntry> fired;
    for (const auto& entry : loaded) {
        auto it = kept.find({entry.epoch, entry.message});
        if (it != kept.end() && it->second > 0) --it->second;
        else fired.push_back(entry);
    }
    return fired;
}

// The file as it is now without the fired entries: pulses another writer added since the cache was
// loaded stay, and so does the absence of pulses another writer removed. A file that is missing or
// does not parse gives way to the pending entries. Also the modification time of what was read.
PulseRewrite file_without(const Path& path, const std::vector<PulseEntry>& fired, std::vector<PulseEntry> pending) {
    const auto mtime = platform::modification_time(path);
    const auto text = platform::read_file(path);
    const auto list = text ? parse_array(*text) : std::nullopt;
    if (!list) return {std::move(pending), mtime};
    std::map<std::pair<std::int64_t, std::string>, std::size_t> gone;
    for (const auto& entry : fired) ++gone[{entry.epoch, entry.message}];
    std::vector<PulseEntry> left;
    for (const auto& element : *list) {
        auto entry = entry_from_json(element);
        if (!entry) continue;
        auto it = gone.find({entry->epoch, entry->message});
        if (it != gone.end() && it->second > 0) --it->second;
        else left.push_back(std::move(*entry));
    }
    return {std::move(left), mtime};
}

}  // namespace

Path pulse_lock_path(const Path& pulse_file) { return Path(pulse_file) += ".lock"; }

std::int64_t now_secs() { return common::unix_seconds_now(); }

Path pulse_file_path(std::string_view id) {
    return common::pulses_dir() / platform::path_from_utf8(std::string(id) + ".json");
}

namespace {

std::expected<void, Error> append_locked(const Path& path, std::int64_t epoch, std::string_view message) {
    auto lock = lock_pulse_file(path);
    if (!lock) return std::unexpected(lock.error());
    ordered_json list = ordered_json::array();
    if (common::entry_exists(path)) {
        auto text = platform::read_file(path);
        // A file that is there but cannot be read may hold pulses: never replace it blindly.
        if (!text) return std::unexpected(text.error());
        if (auto existing = parse_array(*text)) list = std::move(*existing);
    }
    ordered_json pulse = ordered_json::object();
    pulse["epoch"] = epoch;
    pulse["message"] = std::string(message);
    pulse["purpose"] = std::string(message);
    list.push_back(std::move(pulse));

    std::string text;
    try {
        text = dump_indented(list);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error{0, e.what()});
    }
    return replace_file(path, text);
}

std::expected<std::size_t, Error> remove_locked(const Path& path, const std::function<bool(const PulseEntry&)>& matches) {
    auto lock = lock_pulse_file(path);
    if (!lock) return std::unexpected(lock.error());
    if (!common::entry_exists(path)) return 0;
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto list = parse_array(*text);
    if (!list) return 0;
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

std::expected<void, Error> add_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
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
    std::vector<PulseEntry> entries;
    const auto list = parse_array(text);
    if (!list) return entries;
    for (const auto& element : *list) {
        if (auto entry = entry_from_json(element)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::pair<std::vector<PulseEntry>, std::optional<platform::FileTime>> load_pulse_file(const Path& path) {
    if (!common::entry_exists(path)) return {{}, std::nullopt};
    const auto mtime = platform::modification_time(path);
    const auto text = platform::read_file(path);
    if (!text) return {{}, mtime};
    return {parse_pulse_file(*text), mtime};
}

std::string render_pulse_file(const std::vector<PulseEntry>& entries) {
    ordered_json list = ordered_json::array();
    for (const auto& entry : entries) {
        ordered_json pulse = ordered_json::object();
        pulse["epoch"] = entry.epoch;
        pulse["message"] = entry.message;
        list.push_back(std::move(pulse));
    }
    try {
        return dump_indented(list);
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

void write_pulse_file(const Path& path, const std::vector<PulseEntry>& entries) {
    // Without the lock nothing is written: the old file stays, as after any failed write.
    const auto published = [&]() -> std::expected<void, Error> {
        auto lock = lock_pulse_file(path);
        if (!lock) return std::unexpected(lock.error());
        return replace_file(path, render_pulse_file(entries));
    };
    (void)flushed(path, published());
}

PulseRewrite rewrite_keeping_additions(const Path& path, const std::vector<PulseEntry>& loaded,
                                       std::vector<PulseEntry> pending) {
    const auto fired = fired_entries(loaded, pending);
    bool published = false;
    PulseRewrite view;
    {
        auto lock = lock_pulse_file(path);
        // Reading needs no lock (every write is a rename of a complete file); writing does.
        view = file_without(path, fired, std::move(pending));
        if (lock && replace_file(path, render_pulse_file(view.entries))) {
            published = true;
            // Read while still holding the lock: a writer that comes next cannot have changed it yet.
            view.mtime = platform::modification_time(path);
        }
    }
    if (published) (void)platform::flush_to_disk(path);
    return view;
}

}  // namespace vyr::kiv
