#include "kiv/new_alarm.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "common/clock.h"
#include "common/perch.h"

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
    ordered_json value = ordered_json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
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

Path temporary_sibling(const Path& path) {
    Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
    const std::string name = platform::path_to_utf8(path.filename());
    const bool usable = !name.empty() && name.find("\xEF\xBF\xBD") == std::string::npos;
    return folder / (usable ? platform::path_from_utf8(name + ".tmp") : Path("new_alarm.json.tmp"));
}

// Write, rename onto the target, then ask for a flush; the flush's outcome does not matter.
std::expected<void, Error> replace_file(const Path& path, const Path& temporary, std::string_view text) {
    if (auto written = platform::write_file(temporary, text); !written) return written;
    if (auto renamed = platform::rename_replacing(temporary, path); !renamed) return renamed;
    (void)platform::flush_to_disk(path);
    return {};
}

// Writers of one pulse file take turns through "<file>.lock", made by an exclusive create: without
// it two writers interleave on the shared temporary file and one of them loses its pulses.
class PulseFileLock {
public:
    explicit PulseFileLock(const Path& file) : lock_(Path(file) += ".lock") {
        using namespace std::chrono_literals;
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!(held_ = platform::create_new_file(lock_).has_value())) {
            if (std::chrono::steady_clock::now() >= give_up) {
                // Only a writer that died inside its few milliseconds of work holds a lock this long.
                common::remove_file_quietly(lock_);
                held_ = platform::create_new_file(lock_).has_value();
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    PulseFileLock(const PulseFileLock&) = delete;
    PulseFileLock& operator=(const PulseFileLock&) = delete;
    ~PulseFileLock() {
        if (held_) common::remove_file_quietly(lock_);
    }

private:
    Path lock_;
    bool held_ = false;
};

// Entries of the file that `loaded` never held: another writer added them after it was read.
std::vector<PulseEntry> added_since(const std::vector<PulseEntry>& on_disk, const std::vector<PulseEntry>& loaded) {
    std::map<std::pair<std::int64_t, std::string>, std::size_t> held;
    for (const auto& entry : loaded) ++held[{entry.epoch, entry.message}];
    std::vector<PulseEntry> added;
    for (const auto& entry : on_disk) {
        auto it = held.find({entry.epoch, entry.message});
        if (it != held.end() && it->second > 0) {
            --it->second;
        } else {
            added.push_back(entry);
        }
    }
    return added;
}

}  // namespace

std::int64_t now_secs() { return common::unix_seconds_now(); }

Path pulse_file_path(std::string_view id) {
    return common::pulses_dir() / platform::path_from_utf8(std::string(id) + ".json");
}

std::expected<void, Error> add_pulse(std::string_view id, std::int64_t epoch, std::string_view message) {
    const Path path = pulse_file_path(id);
    const Path temporary = common::pulses_dir() / platform::path_from_utf8(std::string(id) + ".json.tmp");

    PulseFileLock lock(path);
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
    return replace_file(path, temporary, text);
}

std::expected<std::size_t, Error> remove_pulses(std::string_view id,
                                                const std::function<bool(const PulseEntry&)>& matches) {
    const Path path = pulse_file_path(id);
    PulseFileLock lock(path);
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
    if (auto replaced = replace_file(path, temporary_sibling(path), rendered); !replaced) {
        return std::unexpected(replaced.error());
    }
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
    PulseFileLock lock(path);
    (void)replace_file(path, temporary_sibling(path), render_pulse_file(entries));
}

std::vector<PulseEntry> rewrite_keeping_additions(const Path& path, const std::vector<PulseEntry>& loaded,
                                                  std::vector<PulseEntry> pending) {
    PulseFileLock lock(path);
    const auto added = added_since(load_pulse_file(path).first, loaded);
    pending.insert(pending.end(), added.begin(), added.end());
    (void)replace_file(path, temporary_sibling(path), render_pulse_file(pending));
    return pending;
}

}  // namespace vyr::kiv
