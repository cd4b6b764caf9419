#pragma once
// Times as people type them on the command line: durations ("90", "90s", "5m", "1h30m") and
// points in time (a Unix second, or ISO 8601 local or offset time); and how far away an instant is,
// as tables show it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::common {

/// Seconds of a duration made of whole numbers with the units w, d, h, m, s in that order (each at
/// most once; a bare number is seconds), a unit written as its letter or its word ("5min",
/// "5 min", "2 hours"), with spaces allowed around it. A leading '-' makes it negative. None when
/// malformed or beyond the signed 64-bit range.
std::optional<std::int64_t> parse_duration(std::string_view text);

/// The seconds of one duration unit as parse_duration reads it ("m", "min", "minutes"), or none.
std::optional<std::int64_t> unit_seconds_of(std::string_view word);

/// A date and time as typed, before a zone places it: its reading counted as if it were UTC, and
/// the offset typed with it (none: the machine's local time).
struct TypedWallTime {
    std::int64_t seconds_as_if_utc = 0;
    std::optional<std::int32_t> offset;
};

/// "YYYY-MM-DD(T| )HH:MM[:SS]" with an optional offset, as parse_point_in_time reads it; none when malformed.
std::optional<TypedWallTime> parse_typed_wall_time(std::string_view text);

/// The Unix second of a decimal Unix second, or of "YYYY-MM-DD(T| )HH:MM[:SS]" followed by "Z",
/// "+HH:MM", "+HHMM", "+HH" (or '-'), or by nothing for the machine's local time. None when malformed
/// or naming no real calendar date.
std::optional<std::int64_t> parse_point_in_time(std::string_view text);

/// A duration for a table cell: its largest unit and, below a day, the next one ("45s", "24m",
/// "1h30m", "3d"); the sign is dropped.
std::string short_duration(std::int64_t seconds);

/// When an instant lies from now, for a person: "in 24m", "5m ago", or "now" within a second.
std::string relative_time(std::int64_t when, std::int64_t now);

/// a + b, or none when the sum does not fit a signed 64-bit integer.
std::optional<std::int64_t> checked_sum(std::int64_t a, std::int64_t b);

}  // namespace vyr::common
