#pragma once
// A due time as a person types it for a pulse: a Unix second, a date and time (local or with an
// offset), a clock time ("09:00": the next time the clock shows it), or "today"/"tomorrow" and a
// clock time. A local time that the zone's clock skips (the hour a change to summer time jumps
// over) is refused rather than moved.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyr::common {

/// Why a typed time names no instant: malformed (the caller shows the forms it takes), or a
/// sentence that completes "kiv: --at <text> " (a skipped local time, a day without a clock time).
struct DueTimeProblem {
    bool malformed = true;
    std::string why;
};

/// The Unix second the text names, read against `now` for clock times and days.
std::expected<std::int64_t, DueTimeProblem> read_due_time(std::string_view text, std::int64_t now);

/// The instant whose local wall-clock reading (counted as if UTC) is the given one: the earlier
/// of two when the clock repeats it; an error sentence naming the change when the clock skips it.
std::expected<std::int64_t, std::string> exact_local_instant(std::int64_t wall_as_utc);

}  // namespace vyr::common
