#include "common/due_input.h"

#include <array>
#include <optional>

#include "common/clock.h"
#include "common/human_time.h"
#include "platform/local_time.h"

namespace vyr::common {
namespace {

constexpr std::int64_t kDay = 86400;

std::int32_t utc_offset_at_or_zero(std::int64_t instant) { return platform::utc_offset_at(instant).value_or(0); }

std::string offset_text(std::int32_t offset) {
    // The offset part of an ISO time at that offset: "+09:00", "-07:00".
    const std::string iso = format_iso_at_offset(0, offset);
    return iso.substr(iso.size() - 6);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM" or "HH:MM:SS" (the hour may be one digit): seconds into the day; none for anything else.
std::optional<std::int64_t> clock_seconds(std::string_view typed) {
    const std::string padded = typed.size() > 1 && typed[1] == ':' ? "0" + std::string(typed) : std::string(typed);
    const std::string_view text = padded;
    if (text.size() != 5 && text.size() != 8) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((i % 3 == 2) != (text[i] == ':')) return std::nullopt;
        if (i % 3 != 2 && !is_digit(text[i])) return std::nullopt;
    }
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int hour = two(0), minute = two(3), second = text.size() == 8 ? two(6) : 0;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return hour * 3600 + minute * 60 + second;
}

// The local day of the instant, as the wall-clock second of its midnight counted as if UTC.
std::int64_t local_midnight(std::int64_t instant) {
    const std::int64_t wall = instant + utc_offset_at_or_zero(instant);
    const std::int64_t day = wall >= 0 ? wall / kDay : (wall - kDay + 1) / kDay;
    return day * kDay;
}

// A clock time on a local day (0 today, 1 tomorrow), or, without a day, the next time the clock
// shows it: today while it is still ahead, else tomorrow.
std::expected<std::int64_t, DueTimeProblem> clock_on_day(std::int64_t clock, std::optional<int> day, std::int64_t now) {
    const std::int64_t today = local_midnight(now);
    const int days = day ? *day : (today + clock > now + utc_offset_at_or_zero(now) ? 0 : 1);
    const auto instant = exact_local_instant(today + days * kDay + clock);
    if (!instant) return std::unexpected(DueTimeProblem{false, instant.error()});
    return *instant;
}

std::expected<std::int64_t, DueTimeProblem> day_and_clock(std::string_view text, std::int64_t now) {
    constexpr std::array<std::string_view, 2> kDays{"today", "tomorrow"};
    for (int day = 0; day < 2; ++day) {
        if (!text.starts_with(kDays[day])) continue;
        std::string_view rest = text.substr(kDays[day].size());
        if (rest.empty()) {
            return std::unexpected(DueTimeProblem{
                false, "needs a clock time: --at '" + std::string(kDays[day]) + " 09:00'" +
                           (day == 1 ? ", or --in 1d for this time tomorrow" : "")});
        }
        if (rest.front() != ' ') return std::unexpected(DueTimeProblem{});
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto clock = clock_seconds(rest);
        if (!clock) return std::unexpected(DueTimeProblem{});
        return clock_on_day(*clock, day, now);
    }
    return std::unexpected(DueTimeProblem{});
}

}  // namespace

std::expected<std::int64_t, std::string> exact_local_instant(std::int64_t wall_as_utc) {
    // Offsets change at most a few times a year: the ones in force a day either side are the only
    // candidates. Each one that maps back to the same wall reading gives an instant.
    const std::int32_t before = utc_offset_at_or_zero(wall_as_utc - kDay);
    const std::int32_t after = utc_offset_at_or_zero(wall_as_utc + kDay);
    std::optional<std::int64_t> earliest;
    for (const std::int32_t offset : {before, after}) {
        const std::int64_t instant = wall_as_utc - offset;
        if (utc_offset_at_or_zero(instant) != offset) continue;
        if (!earliest || instant < *earliest) earliest = instant;
    }
    if (earliest) return *earliest;
    return std::unexpected("names a time the clock here skips (it moves from " + offset_text(before) + " to " +
                           offset_text(after) + " then); give a time outside the change, or an offset such as " +
                           format_iso_at_offset(wall_as_utc - before, before).substr(0, 16) + offset_text(before));
}

std::expected<std::int64_t, DueTimeProblem> read_due_time(std::string_view text, std::int64_t now) {
    if (const auto clock = clock_seconds(text)) return clock_on_day(*clock, std::nullopt, now);
    if (text.starts_with("today") || text.starts_with("tomorrow")) return day_and_clock(text, now);
    const auto typed = parse_typed_wall_time(text);
    if (!typed) {
        if (const auto second = parse_point_in_time(text)) return *second;
        return std::unexpected(DueTimeProblem{});
    }
    if (typed->offset) return typed->seconds_as_if_utc - *typed->offset;
    const auto instant = exact_local_instant(typed->seconds_as_if_utc);
    if (!instant) return std::unexpected(DueTimeProblem{false, instant.error()});
    return *instant;
}

}  // namespace vyr::common
