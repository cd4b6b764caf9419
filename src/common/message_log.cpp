#include "common/message_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/home_files.h"
#include "common/json_text.h"
#include "common/spool.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::common {
namespace {

using Json = nlohmann::ordered_json;

// The longest a writer waits for another one's rotation; past it the file just grows a little
// beyond its limit until the next writer rotates it.
constexpr std::chrono::milliseconds kRotationWait{500};

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ULL) {
    for (const unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::string hex(std::uint64_t value, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    }
    return out;
}

// Cut at a character boundary, so the kept part stays valid UTF-8.
std::string cut_body(std::string_view body) {
    if (body.size() <= kLogBodyLimit) return std::string(body);
    std::size_t end = kLogBodyLimit;
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    return std::string(body.substr(0, end));
}

void put_text(Json& json, const char* key, const std::string& value) {
    if (!value.empty()) json[key] = value;
}

std::string text_of(const Json& json, const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> number_of(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Error log_error(const Path& path, std::string_view what, const Error& cause) {
    return Error{cause.code, std::string(what) + " " + platform::path_to_utf8(path) + ": " + cause.message};
}

// The folder may appear between the failed append and the look at it (an agent and a sender
// writing their first lines at once): the append is tried again whenever the folder is there.
std::expected<std::uint64_t, Error> append_creating_folder(const Path& log, std::string_view line) {
    auto appended = append_home_file(log, line);
    if (appended) return appended;
    if (const auto ec = create_folders(log.parent_path())) {
        return std::unexpected(Error{ec.value(), describe_error(ec)});
    }
    return append_home_file(log, line);
}

// One writer at a time rotates, under the lock, and only while the file by that name is still
// over the limit: a second writer that saw the same size finds the fresh file and leaves it.
// Writers that opened the old file before the rename finish their line into it, whole.
void rotate_when_over(const Path& home, std::uint64_t limit) {
    const Path log = message_log_path(home);
    auto lock = platform::lock_file(log.parent_path() / "messages.lock", kRotationWait);
    if (!lock) return;
    const auto stamp = platform::file_stamp(log);
    if (!stamp || stamp->size < limit) return;
    (void)platform::rename_replacing(log, previous_log_path(home));
}

}  // namespace

Path message_log_path(const Path& home) { return home / "log" / "messages.log"; }
Path previous_log_path(const Path& home) { return home / "log" / "messages.log.1"; }

std::optional<std::uint64_t> parse_log_max(const std::optional<std::string>& text) {
    if (!text || text->empty()) return kDefaultLogMax;
    std::string_view digits = *text;
    std::uint64_t unit = 1;
    switch (digits.back()) {
        case 'k': case 'K': unit = 1024; break;
        case 'm': case 'M': unit = 1024 * 1024; break;
        case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
        default: break;
    }
    if (unit != 1) digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 15) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value * unit;
}

std::uint64_t log_max_setting() { return parse_log_max(platform::env_text("VYR_LOG_MAX")).value_or(kDefaultLogMax); }

std::string message_digest(std::string_view sender, std::string_view body) {
    // The recipient sees sender and body as the wire text splits again: without the body's
    // trailing line feeds, and a sender-less body that starts like a reply address as that
    // address. Both sides hash what the recipient sees, so every body ties.
    const auto [seen_sender, seen_body] = split_delivery_text(delivery_text(sender, body));
    return hex(fnv1a(seen_body, fnv1a("\n", fnv1a(seen_sender))), 16);
}

std::string new_record_id(char kind) {
    static std::atomic<std::uint64_t> counter{0};
    const auto nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::uint64_t seed = nanos ^ (static_cast<std::uint64_t>(platform::current_pid()) << 44) ^
                               (counter.fetch_add(1) * 0x2545F4914F6CDD1DULL);
    return std::string(1, kind) + hex(mix(seed), 11);
}

LogRecord message_record(std::string event, std::string_view from, std::string_view agent, std::string_view body) {
    LogRecord record;
    record.event = std::move(event);
    record.from = std::string(from);
    record.agent = std::string(agent);
    record.digest = message_digest(from, body);
    record.bytes = body.size();
    record.body = cut_body(body);
    return record;
}

std::string log_line(const LogRecord& r) {
    Json json;
    json["logged_at"] = r.at;
    json["event"] = r.event;
    put_text(json, "message", r.id);
    json["from"] = r.from;
    json["agent"] = r.agent;
    put_text(json, "outcome", r.outcome);
    put_text(json, "why", r.why);
    if (r.row) json["row"] = *r.row;
    if (r.due) json["due_at"] = *r.due;
    put_text(json, "digest", r.digest);
    json["bytes"] = r.bytes;
    json["body"] = r.body;
    // A body from the wire need not be valid UTF-8; the line must stay one line of JSON.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<LogRecord> parse_log_line(std::string_view line) {
    const auto json = parse_json_text(line);
    if (!json || !json->is_object()) return std::nullopt;
    LogRecord r;
    const auto at = number_of(*json, "logged_at");
    r.event = text_of(*json, "event");
    if (!at || r.event.empty()) return std::nullopt;
    r.at = *at;
    r.id = text_of(*json, "message");
    r.from = text_of(*json, "from");
    r.agent = text_of(*json, "agent");
    r.outcome = text_of(*json, "outcome");
    r.why = text_of(*json, "why");
    r.row = number_of(*json, "row");
    r.due = number_of(*json, "due_at");
    r.digest = text_of(*json, "digest");
    r.bytes = static_cast<std::uint64_t>(number_of(*json, "bytes").value_or(0));
    r.body = text_of(*json, "body");
    return r;
}

std::optional<LogRecord> parse_log_record(std::string_view line) {
    if (auto record = parse_log_line(line)) return record;
    // Every line starts with this key, and inside a JSON string a quote is always escaped, so
    // these bytes mark the start of a record and nothing else.
    constexpr std::string_view kRecordStart = "{\"logged_at\":";
    const std::size_t last = line.rfind(kRecordStart);
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    return parse_log_line(line.substr(last));
}

std::expected<void, Error> append_log_record(LogRecord record) {
    try {
        const std::uint64_t limit = log_max_setting();
        if (limit == 0) return {};
        const Path home = resolve_home_root();
        const Path log = message_log_path(home);
        record.at = now_seconds();
        const auto size = append_creating_folder(log, log_line(record));
        if (!size) return std::unexpected(log_error(log, "cannot write the message log", size.error()));
        if (*size >= limit) rotate_when_over(home, limit);
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(Error{0, std::string("cannot write the message log: ") + e.what()});
    }
}

}  // namespace vyr::common
