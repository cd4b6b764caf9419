/*
 * Turns typed durations and dates into seconds, and seconds back into short text. The small take_
 * helpers share one convention: each reads from the front of a string_view passed by reference and
 * shortens it by what it consumed, so a parser is a chain of such calls that gives up at the first
 * mismatch. parse_duration adds up number and unit pairs with overflow checks. parse_point_in_time
 * accepts either a plain Unix second or a calendar reading, which parse_wall_time first counts as
 * if it were UTC and which is then shifted by the typed offset or by the machine's own. Malformed
 * input is reported as an empty optional.
 */
#include "common/human_time.h"

#include <charconv>

#include "platform/local_time.h"

namespace vyr::common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits at the front of the text, consumed; none when there is none or it overflows.
std::optional<std::int64_t> take_number(std::string_view& text) {
    std::size_t length = 0;
    while (length < text.size() && is_digit(text[length])) ++length;
    if (length == 0) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + length, value);
    // Too many digits for 64 bits land here, with the text still unconsumed.
    if (ec != std::errc{}) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

// Exactly `width` digits at the front of the text, consumed.
std::optional<int> take_fixed(std::string_view& text, std::size_t width) {
    if (text.size() < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The view is shortened only after the last digit has passed, so a failure leaves the
        // caller's text as it was.
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return value;
}

// Consumes only on a match, so callers can try alternatives in a row, such as 'T', 't' and ' '.
bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

std::optional<std::int64_t> checked_product(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

void skip_spaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

// Takes the whole run of letters, so "min" is looked up as one word and never as "m" with "in"
// left over. The result may be empty, which unit_seconds then rejects.
std::string_view take_letters(std::string_view& text) {
    std::size_t length = 0;
    while (length < text.size() && ((text[length] >= 'a' && text[length] <= 'z') ||
                                    (text[length] >= 'A' && text[length] <= 'Z'))) {
        ++length;
    }
    const std::string_view word = text.substr(0, length);
    text.remove_prefix(length);
    return word;
}

// Largest first. Every value in the word table of unit_seconds must also appear here, or
// parse_duration would refuse that unit.
constexpr std::int64_t kUnitOrder[] = {604800, 86400, 3600, 60, 1};

// The seconds of a unit as people write it: its letter or its word.
std::optional<std::int64_t> unit_seconds(std::string_view word) {
    constexpr struct {
        std::string_view word;
        std::int64_t seconds;
    } kWords[] = {{"w", 604800}, {"wk", 604800}, {"wks", 604800}, {"week", 604800}, {"weeks", 604800},
                  {"d", 86400},  {"day", 86400}, {"days", 86400},
                  {"h", 3600},   {"hr", 3600},   {"hrs", 3600},   {"hour", 3600},    {"hours", 3600},
                  {"m", 60},     {"min", 60},    {"mins", 60},    {"minute", 60},    {"minutes", 60},
                  {"s", 1},      {"sec", 1},     {"secs", 1},     {"second", 1},     {"seconds", 1}};
    for (const auto& unit : kWords) {
        if (unit.word == word) return unit.seconds;
    }
    return std::nullopt;
}

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must already be 1 to 12, since it indexes the table; parse_wall_time checks that
// before it calls.
int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division rounds toward zero, so a negative year is moved down first: January of year 0 gives
    // y = -1 and era -1, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months count from March = 0, and (153 * m + 2) / 5 is the number of days before month m: 31
    // for April (m = 1), 61 for May (m = 2).
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01, era is 4 and doe is 135080, so 584388 +
    // 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

struct WallTime {
    std::int64_t seconds_as_if_utc = 0;
    std::optional<std::int32_t> offset;  // none: the machine's local time
};

// An empty result means malformed here. A text with no offset at all never gets this far, and "Z"
// gives 0, which stays distinct from a local time.
std::optional<std::int32_t> take_offset(std::string_view& text) {
    if (take_char(text, 'Z') || take_char(text, 'z')) return 0;
    if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
    const int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    const auto hours = take_fixed(text, 2);
    if (!hours || *hours > 23) return std::nullopt;
    int minutes = 0;
    if (!text.empty()) {
        // The colon is optional, but once anything follows the hours two minute digits must come:
        // "+0530" and "+05:30" pass, "+05:" does not.
        take_char(text, ':');
        const auto taken = take_fixed(text, 2);
        if (!taken || *taken > 59) return std::nullopt;
        minutes = *taken;
    }
    // The sign covers the minutes too: "-05:30" is -(18000 + 1800) = -19800.
    return sign * (*hours * 3600 + minutes * 60);
}

std::optional<WallTime> parse_wall_time(std::string_view text) {
    const auto year = take_fixed(text, 4);
    if (!year || !take_char(text, '-')) return std::nullopt;
    const auto month = take_fixed(text, 2);
    if (!month || *month < 1 || *month > 12 || !take_char(text, '-')) return std::nullopt;
    const auto day = take_fixed(text, 2);
    // Needs the year and month checked above; this is what turns away February 30.
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    if (!take_char(text, 'T') && !take_char(text, 't') && !take_char(text, ' ')) return std::nullopt;
    const auto hour = take_fixed(text, 2);
    if (!hour || *hour > 23 || !take_char(text, ':')) return std::nullopt;
    const auto minute = take_fixed(text, 2);
    if (!minute || *minute > 59) return std::nullopt;
    int second = 0;
    if (take_char(text, ':')) {
        const auto taken = take_fixed(text, 2);
        if (!taken || *taken > 59) return std::nullopt;
        second = *taken;
    }
    WallTime out;
    out.seconds_as_if_utc = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + second;
    if (!text.empty()) {
        out.offset = take_offset(text);
        // Anything left after the offset, even a space, makes the whole text malformed.
        if (!out.offset || !text.empty()) return std::nullopt;
    }
    return out;
}

// The instant whose local wall-clock reading is the given one. Around a change of offset the
// offset in force just before the wall time is tried first, then the one after it; a time that a
// spring-forward skips resolves to the same wall time in the earlier offset.
std::optional<std::int64_t> from_local(std::int64_t wall) {
    const auto first = platform::utc_offset_at(wall);
    if (!first) return std::nullopt;
    std::int64_t guess = wall - *first;
    for (int i = 0; i < 2; ++i) {
        const auto offset = platform::utc_offset_at(guess);
        if (!offset) return std::nullopt;
        // A guess counts only when the offset in force at that instant leads back to the wall
        // reading asked for.
        if (guess + *offset == wall) return guess;
        guess = wall - *offset;
    }
    return wall - *first;
}

}  // namespace

std::optional<std::int64_t> checked_sum(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parse_duration(std::string_view text) {
    const bool negative = take_char(text, '-');
    if (text.empty()) return std::nullopt;
    std::int64_t total = 0;
    std::size_t next_unit = 0;
    bool first = true;
    while (!text.empty()) {
        const auto number = take_number(text);
        if (!number) return std::nullopt;
        skip_spaces(text);
        if (text.empty()) {
            // A bare number is seconds, but only on its own: "1h30" is more likely a typo than 1h30s.
            if (!first) return std::nullopt;
            total = *number;
            break;
        }
        const auto unit = unit_seconds(take_letters(text));
        if (!unit) return std::nullopt;
        // Units from the largest down, each once: "30m1h" is more likely a slip than 1h30m.
        while (next_unit < std::size(kUnitOrder) && kUnitOrder[next_unit] != *unit) ++next_unit;
        // next_unit only moves forward. In "1h30m" the hour matches at index 2 and the minute at
        // 3, for 5400 in total; in "30m1h" the search for 3600 starts at 4 and runs off the end.
        if (next_unit == std::size(kUnitOrder)) return std::nullopt;
        const auto part = checked_product(*number, *unit);
        if (!part) return std::nullopt;
        const auto sum = checked_sum(total, *part);
        if (!sum) return std::nullopt;
        total = *sum;
        ++next_unit;
        first = false;
        skip_spaces(text);
    }
    // The total is never negative before this point, so negating it cannot overflow.
    return negative ? -total : total;
}

std::optional<TypedWallTime> parse_typed_wall_time(std::string_view text) {
    const auto wall = parse_wall_time(text);
    if (!wall) return std::nullopt;
    return TypedWallTime{wall->seconds_as_if_utc, wall->offset};
}

std::optional<std::int64_t> unit_seconds_of(std::string_view word) { return unit_seconds(word); }

std::optional<std::int64_t> parse_point_in_time(std::string_view text) {
    std::string_view digits = text;
    // The sign is dropped only for the digit test; from_chars below reads the original text and
    // handles the '-' itself. A bare "2024" is therefore a Unix second, not a year.
    take_char(digits, '-');
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
    }
    const auto wall = parse_wall_time(text);
    if (!wall) return std::nullopt;
    // Local time is UTC plus offset, so the offset is subtracted: 12:00+02:00 is 10:00 UTC.
    if (wall->offset) return wall->seconds_as_if_utc - *wall->offset;
    return from_local(wall->seconds_as_if_utc);
}

std::string short_duration(std::int64_t seconds) {
    // Magnitude as unsigned, so that the most negative second does not overflow.
    const std::uint64_t total = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    constexpr std::uint64_t kMinute = 60, kHour = 3600, kDay = 86400;
    if (total < kMinute) return std::to_string(total) + "s";
    if (total < kHour) return std::to_string(total / kMinute) + "m";
    if (total < kDay) {
        // Remainders are cut off, not rounded: 5430 seconds leave 1830 past the hour, shown as
        // "1h30m", and 3659 is just "1h".
        const std::uint64_t minutes = total % kHour / kMinute;
        return std::to_string(total / kHour) + "h" + (minutes ? std::to_string(minutes) + "m" : "");
    }
    return std::to_string(total / kDay) + "d";
}

std::string relative_time(std::int64_t when, std::int64_t now) {
    if (when == now) return "now";
    std::int64_t distance = 0;
    // On overflow the distance has wrapped and is not used; the direction below comes from
    // comparing the two instants, so it stays right.
    const bool overflows = __builtin_sub_overflow(when, now, &distance);
    const std::string text = overflows ? std::string("a very long time") : short_duration(distance);
    return when > now ? "in " + text : text + " ago";
}

}  // namespace vyr::common
