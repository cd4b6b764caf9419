/*
 * Builds, writes, reads and checks the info.json record of an agent. Reading runs from file bytes
 * through a UTF-8 check and a JSON parse that watches for repeated keys to record_of, which
 * converts field by field. The converters throw Unreadable on a bad value, and parse_info_record
 * turns that into an empty result, so the exception stays inside. Writing goes the other way
 * through serialize_info_record, whose JSON exceptions try_serialize turns into a message.
 * write_info_record stops the program on failure, while mark_info_busy gives up quietly.
 */
#include "common/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <set>

#include "common/clock.h"
#include "platform/error.h"
#include "common/home_files.h"
#include "common/json_text.h"
#include "common/perch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

using ordered_json = nlohmann::ordered_json;

// Indexed by the numeric value of PerchState, so the order must match the enum: index 3 is
// "psyche" and PerchState::Psyche is 3. A new state needs its name at the same position, or both
// name lookups go wrong.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

/// Why a record cannot be read; only its presence matters to callers.
struct Unreadable {};

// nlohmann keeps one of two equal keys without a word; a record with a key twice is refused instead.
std::optional<ordered_json> parse_object_without_duplicate_keys(std::string_view text) {
    // One set of seen keys per object currently open, innermost last. A size of 1 therefore means
    // the parser is at the keys of the outermost object.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    const ordered_json::parser_callback_t watch = [&](int /*depth*/, ordered_json::parse_event_t event,
                                                      ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case ordered_json::parse_event_t::object_end: open_objects.pop_back(); break;
            case ordered_json::parse_event_t::key:
                // Only the record's own keys count; values of unknown keys are skipped whole.
                if (open_objects.size() == 1 && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            default: break;
        }
        // The callback only watches; returning false would make the parser drop the value.
        return true;
    };
    // The parser would skip a byte order mark; a record never starts with one.
    if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
    auto value = parse_json_text(text, watch);
    // The flag is meaningful only once parsing has finished, since the callback sets it on the
    // way.
    if (duplicate || !value || !value->is_object()) return std::nullopt;
    return value;
}

std::uint32_t u32_of(const ordered_json& value) {
    // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.0 are both
    // refused here.
    if (!value.is_number_unsigned()) throw Unreadable{};
    // Read at 64 bits so the range check sees the real number: 4294967296 is refused instead of
    // being cut down to 0.
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) throw Unreadable{};
    return static_cast<std::uint32_t>(number);
}

std::string text_of(const ordered_json& value) {
    if (!value.is_string()) throw Unreadable{};
    return value.get<std::string>();
}

// The returned reference points into object and lives no longer than it does.
const ordered_json& required(const ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw Unreadable{};
    return *found;
}

// A missing key and a JSON null are both an absent value.
const ordered_json* optional_value(const ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

PidValue pid_of(const ordered_json& value) {
    // A number too large for 32 bits falls past both tests and makes the record unreadable; it is
    // not kept as text.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return PidValue{static_cast<std::uint32_t>(value.get<std::uint64_t>())};
    }
    if (value.is_string()) return PidValue{value.get<std::string>()};
    throw Unreadable{};
}

PerchState state_of(const ordered_json& value) {
    if (auto state = perch_state_from_name(text_of(value))) return *state;
    throw Unreadable{};
}

std::vector<std::string> history_of(const ordered_json& object) {
    std::vector<std::string> history;
    const auto found = object.find("project_history");
    // A missing key means an empty history, but a null is no array and is refused, unlike the
    // fields read through optional_value.
    if (found == object.end()) return history;
    if (!found->is_array()) throw Unreadable{};
    for (const auto& name : *found) history.push_back(text_of(name));
    return history;
}

// Not one of the record's own keys: a value that is no whole number is left out rather than making
// the whole record unreadable, so a stray key never hides an agent.
std::optional<std::int64_t> started_at_of(const ordered_json& object) {
    const auto* value = optional_value(object, "started_at");
    // is_number_integer holds for signed and unsigned values alike, so negative seconds are
    // accepted and a fraction such as 1.5 is not.
    if (!value || !value->is_number_integer()) return std::nullopt;
    // An unsigned value of 9223372036854775808 or more would not fit the signed result.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return value->get<std::int64_t>();
}

// The first bad field ends the conversion by exception, so no half-filled record is returned. Keys
// not asked for here are ignored.
InfoJson record_of(const ordered_json& object) {
    InfoJson record;
    record.kiv_id = text_of(required(object, "kiv_id"));
    record.started = text_of(required(object, "started"));
    record.mode = text_of(required(object, "mode"));
    record.pid = pid_of(required(object, "pid"));
    record.session_id = text_of(required(object, "session_id"));
    record.state = state_of(required(object, "state"));
    // Absent is allowed for these fields, a wrong type is not: "parent_pid": "12" makes the whole
    // record unreadable.
    if (const auto* value = optional_value(object, "parent_pid")) record.parent_pid = u32_of(*value);
    if (const auto* value = optional_value(object, "parent_id")) record.parent_id = text_of(*value);
    if (const auto* value = optional_value(object, "agent_id")) record.agent_id = text_of(*value);
    if (const auto* value = optional_value(object, "cwd")) record.cwd = text_of(*value);
    record.project_history = history_of(object);
    record.started_at = started_at_of(object);
    return record;
}

ordered_json json_of(const PidValue& pid) {
    if (const auto* number = std::get_if<std::uint32_t>(&pid.value)) return *number;
    return std::get<std::string>(pid.value);
}

std::optional<InfoJson> read_record_file(const Path& path) {
    const auto text = platform::read_file(path);
    // An unreadable file and one with malformed UTF-8 look the same to callers as a record that
    // does not parse.
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return parse_info_record(*text);
}

// Serialisation refuses text that is not UTF-8 rather than writing a record nobody can read back.
std::optional<std::string> try_serialize(const InfoJson& record, std::string& failure) {
    // failure is written only when the result is empty, so callers should look at it only then.
    try {
        return serialize_info_record(record);
    } catch (const nlohmann::json::exception& e) {
        failure = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::string_view perch_state_name(PerchState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<PerchState> perch_state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) return static_cast<PerchState>(i);
    }
    return std::nullopt;
}

InfoJson new_info_record(std::string_view id, std::string_view mode, std::uint32_t pid, std::string_view session_id,
                         PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson record;
    record.kiv_id = std::string(id);
    // The clock is read once so that started and started_at describe the same second.
    const std::int64_t now = unix_seconds_now();
    record.started = local_timestamp_at(now);
    record.started_at = now;
    record.mode = std::string(mode);
    record.pid = PidValue{pid};
    record.session_id = std::string(session_id);
    record.state = state;
    record.parent_pid = parent_pid;
    // parent_id, agent_id and project_history stay empty; a caller that has them sets them on the
    // returned record.
    record.cwd = std::move(cwd);
    return record;
}

std::string serialize_info_record(const InfoJson& record) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the file.
    ordered_json object = ordered_json::object();
    object["kiv_id"] = record.kiv_id;
    object["started"] = record.started;
    object["mode"] = record.mode;
    object["pid"] = json_of(record.pid);
    object["session_id"] = record.session_id;
    object["state"] = std::string(perch_state_name(record.state));
    if (record.parent_pid) object["parent_pid"] = *record.parent_pid;
    if (record.parent_id) object["parent_id"] = *record.parent_id;
    if (record.agent_id) object["agent_id"] = *record.agent_id;
    if (record.cwd) object["cwd"] = *record.cwd;
    if (!record.project_history.empty()) object["project_history"] = record.project_history;
    if (record.started_at) object["started_at"] = *record.started_at;
    return object.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
}

std::optional<InfoJson> parse_info_record(std::string_view text) {
    const auto object = parse_object_without_duplicate_keys(text);
    if (!object) return std::nullopt;
    try {
        return record_of(*object);
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

void write_info_record(std::string_view id, const InfoJson& record) {
    std::string failure;
    const auto text = try_serialize(record, failure);
    // The dereference of text below relies on fatal_stop not returning.
    if (!text) fatal_stop("Failed to serialize info.json", failure);
    if (auto written = write_home_file(info_json_path(id), *text); !written) {
        fatal_stop("Failed to write info.json", written.error().message);
    }
}

std::optional<InfoJson> read_info_record(std::string_view id) { return read_record_file(info_json_path(id)); }

std::optional<std::uint32_t> read_info_pid(const Path& perch) {
    // The whole record has to parse, so a good pid beside a broken field still gives none.
    const auto record = read_record_file(perch / "info.json");
    if (!record) return std::nullopt;
    if (const auto* number = std::get_if<std::uint32_t>(&record->pid.value)) return *number;
    return std::nullopt;
}

void mark_info_busy(const Path& info_path) {
    auto record = read_record_file(info_path);
    if (!record) return;
    // From here on read_info_pid finds no number for this perch. The other known fields are
    // written back as read, but unknown keys are lost because the file is rebuilt from the record.
    record->pid = PidValue{std::string("BUSY")};
    std::string failure;
    if (const auto text = try_serialize(*record, failure)) (void)write_home_file(info_path, *text);
}

std::string generate_session_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) fatal_stop("System clock before UNIX epoch", "second time provided was later than self");
    // The clock may tick more coarsely than a nanosecond, so two processes can read the same
    // value; the pid keeps their ids apart.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::to_string(nanos) + "-" + std::to_string(platform::current_pid());
}

}  // namespace vyr::common
