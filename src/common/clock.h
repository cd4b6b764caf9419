#pragma once
// Wall-clock readings and their local-time texts.
#include <cstdint>
#include <string>

namespace vyr::common {

/// Whole Unix seconds now; a clock before 1970 is a fatal stop.
std::int64_t unix_seconds_now();

/// Unix time in nanoseconds as decimal text; "0" when the clock reads before 1970.
std::string unix_nanos_text();

/// "%Y-%m-%dT%H:%M:%S%:z" for the Unix second at the given UTC offset, proleptic Gregorian.
std::string format_iso_at_offset(std::int64_t unix_seconds, std::int32_t offset_seconds);

/// The same in the machine's zone; an instant the platform cannot convert uses today's offset.
std::string local_iso_time(std::int64_t unix_seconds);

/// "%Y-%m-%d %H:%M:%S" and the label PST (-8 h), PDT (-7 h) or PT, chosen by the offset alone.
std::string format_local_timestamp(std::int64_t unix_seconds, std::int32_t offset_seconds);

}  // namespace vyr::common
