#pragma once
// The home's message log, log/messages.log: one JSON line for each thing that happens to a
// message or a pulse, appended by the process that saw it happen, after it happened. A sender
// names each message with an id; the recipient's loop cannot learn that id (the frame carries
// none), so its lines carry a digest of sender and body, and its spool lines the spool row, by
// which a reader ties them to the sender's line. Writing is one append of one line; a log that
// cannot be written never fails what it records.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"

namespace vyr::common {

/// What happened, as one line of the log records it.
struct LogRecord {
    std::int64_t at = 0;   // Unix second it was recorded
    std::string event;     // sent, live, queued, taken, fired
    std::string id;        // a sent message's or fired pulse's id; empty on the recipient's lines
    std::string from;      // the sender (empty for none)
    std::string agent;     // the recipient
    std::string outcome;   // sent: delivered, queued, refused or lost
    std::string why;       // why it was queued (busy, stopped, new, unreachable, too-large) or lost
    std::optional<std::int64_t> row;  // the spool row it went into or came from
    std::optional<std::int64_t> due;  // a fired pulse's due second
    std::string digest;    // sender and body, hashed: ties a sender's line to the recipient's
    std::uint64_t bytes = 0;  // the body's whole length
    std::string body;      // at most kLogBodyLimit bytes of the body
};

/// The most of a body one line keeps; longer ones are cut (at a character boundary).
inline constexpr std::size_t kLogBodyLimit = 2048;

/// The size at which the log is rotated when VYR_LOG_MAX does not say otherwise.
inline constexpr std::uint64_t kDefaultLogMax = 10ULL * 1024 * 1024;

/// <home>/log/messages.log, and the one older generation kept beside it.
Path message_log_path(const Path& home);
Path previous_log_path(const Path& home);

/// The byte size at which the log rotates, from VYR_LOG_MAX's text: a whole number with an
/// optional K, M or G (powers of 1024); 0 turns the log off. Unset: the default; none when the
/// text is malformed.
std::optional<std::uint64_t> parse_log_max(const std::optional<std::string>& text);

/// VYR_LOG_MAX as it is now; a malformed value counts as the default.
std::uint64_t log_max_setting();

/// A short hash of sender and body as the recipient sees them (the wire text split again), in hex.
std::string message_digest(std::string_view sender, std::string_view body);

/// A new id for a message ('m') or a pulse ('p'): the letter and 11 hex digits, unique enough
/// within one home's log.
std::string new_record_id(char kind);

/// A record for the body: its digest, its length and the body cut to kLogBodyLimit.
LogRecord message_record(std::string event, std::string_view from, std::string_view agent, std::string_view body);

/// The record as one line of compact JSON, line feed included.
std::string log_line(const LogRecord& record);

/// A line of the log read back; none for a line that is not one (a torn or foreign line).
std::optional<LogRecord> parse_log_line(std::string_view line);

/// The record a line of the log holds. A write cut short (a full disk) leaves a fragment without
/// its line feed, and the next writer's whole line then follows it on the same line: the record
/// is the last one that starts there. None when the line holds no whole record.
std::optional<LogRecord> parse_log_record(std::string_view line);

/// Appends the record (its time set to now) to the home's log and rotates the log when it has
/// grown past VYR_LOG_MAX. Never throws; the error names the log's path and the cause.
std::expected<void, Error> append_log_record(LogRecord record);

}  // namespace vyr::common
