/*
 * Reads the wall clock and turns Unix seconds into local-time text. The formatters add the UTC
 * offset to the second first, then split the shifted value into calendar fields as if it were UTC,
 * and finally append the zone or label. The sum is made in 128 bits, so an offset cannot overflow
 * a second near the 64-bit limits.
 */
#include "common/clock.h"

#include <chrono>
#include <cstdio>

#include "platform/error.h"
#include "platform/idle_turn.h"
#include "platform/clocks.h"
#include "platform/local_time.h"

namespace vyr::common {
namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Howard Hinnant's civil_from_days, widened so that any 64-bit second renders.
Civil civil_from_seconds(__int128 secs) {
    __int128 days = secs / 86400;
    __int128 rem = secs % 86400;
    // Division truncates toward zero, so second -1 gives day 0 and remainder -1; this turns it
    // into day -1 at 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // Counts days from 1 March of year 0, which puts a leap day at the end of its counted year.
    days += 719468;
    const __int128 era = (days >= 0 ? days : days - 146096) / 146097;
    const __int128 doe = days - era * 146097;
    const __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For 1970-01-01, doy is 306 and mp is 10, giving day 1, month
    // 1, and a year raised from 1969 to 1970.
    const __int128 mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return Civil{year, month, day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
                 static_cast<unsigned>(rem % 60)};
}

std::string format_civil(const Civil& c, char date_time_separator) {
    char buffer[64];
    // The sign is written apart from the digits so that the year keeps four of them: -5 gives
    // "-0005".
    std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02u%c%02u:%02u:%02u", c.year < 0 ? "-" : "",
                  static_cast<long long>(c.year < 0 ? -c.year : c.year), c.month, c.day, date_time_separator,
                  c.hour, c.minute, c.second);
    return buffer;
}

std::int32_t offset_or_today(std::int64_t unix_seconds) {
    if (auto offset = platform::utc_offset_at(unix_seconds)) return *offset;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // If today's offset is unavailable too, the time is shown at UTC.
    return platform::utc_offset_at(now).value_or(0);
}

}  // namespace

VYR_IDLE_TURN std::int64_t unix_seconds_now() {
    const auto since = platform::wall_now().time_since_epoch();
    // Checked before the cast, which would round half a second before 1970 up to 0 and hide it.
    if (since.count() < 0) fatal_stop("System clock before UNIX epoch", "second time provided was later than self");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string unix_nanos_text() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return "0";
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string format_iso_at_offset(std::int64_t unix_seconds, std::int32_t offset_seconds) {
    const Civil local = civil_from_seconds(static_cast<__int128>(unix_seconds) + offset_seconds);
    const std::int32_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char zone[16];
    // The sign comes from the whole offset, since the hour alone loses it: -1800 gives "-00:30".
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    return format_civil(local, 'T') + zone;
}

std::string local_iso_time(std::int64_t unix_seconds) {
    return format_iso_at_offset(unix_seconds, offset_or_today(unix_seconds));
}

std::string format_local_timestamp(std::int64_t unix_seconds, std::int32_t offset_seconds) {
    const Civil local = civil_from_seconds(static_cast<__int128>(unix_seconds) + offset_seconds);
    const char* label = offset_seconds == -28800 ? "PST" : offset_seconds == -25200 ? "PDT" : "PT";
    return format_civil(local, ' ') + " " + label;
}

}  // namespace vyr::common
