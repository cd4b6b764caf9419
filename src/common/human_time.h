#pragma once
// Times as people type them on the command line: durations ("90", "90s", "5m", "1h30m") and
// points in time (a Unix second, or ISO 8601 local or offset time).
#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr::common {

/// Seconds of a duration made of whole numbers with the units d, h, m, s in that order (each at
/// most once; a bare number is seconds). A leading '-' makes it negative. None when malformed or
/// beyond the signed 64-bit range.
std::optional<std::int64_t> parse_duration(std::string_view text);

/// The Unix second of a decimal Unix second, or of "YYYY-MM-DD(T| )HH:MM[:SS]" followed by "Z",
/// "+HH:MM", "+HHMM", "+HH" (or '-'), or by nothing for the machine's local time. None when malformed
/// or naming no real calendar date.
std::optional<std::int64_t> parse_point_in_time(std::string_view text);

/// a + b, or none when the sum does not fit a signed 64-bit integer.
std::optional<std::int64_t> checked_sum(std::int64_t a, std::int64_t b);

}  // namespace vyr::common
