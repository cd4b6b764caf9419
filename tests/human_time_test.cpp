// Durations and points in time as people type them for pulses.
#include "common/human_time.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/local_time.h"

namespace vyr {
namespace {

// Runs tables of inputs through the duration parser, the point-in-time parser, the distance
// printer and the overflow-checked sum, and compares each result exactly. In the two parser tables
// std::nullopt means the text must be refused. Much of the work is at the edges of a signed 64-bit
// count of seconds, for which kMax and kMin stand. One test depends on the machine's time zone, so
// it checks a relation between instant and offset instead of a fixed number.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Units must run from large to small, each at most once: 1d2h3m4s is 86400 + 7200 + 180 + 4 =
// 93784, while 5m1h and 5m5m are refused. A bare number counts as seconds only when it stands
// alone, so 1h30 fails. Overflow is caught in the sum too: 2562047788015215h leaves 1807 seconds
// below kMax, so 30m (1800) fits and 31m (1860) does not.
TEST(HumanTime, Durations) {
    const struct {
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"90", 90},         {"90s", 90},         {"5m", 300},        {"1h30m", 5400},      {"1h", 3600},
        {"2d", 172800},     {"1d2h3m4s", 93784}, {"0", 0},           {"-90", -90},         {"-5m", -300},
        {"1h0m5s", 3605},   {"9223372036854775807", kMax},           {"-9223372036854775807", -kMax},
        {"9223372036854775808", std::nullopt},   {"106751991167301d", std::nullopt},
        {"2562047788015215h31m", std::nullopt}, {"2562047788015215h30m", 9223372036854775800},  {"", std::nullopt}, {"-", std::nullopt}, {"s", std::nullopt},
        {"5x", std::nullopt}, {"5m1h", std::nullopt}, {"5m5m", std::nullopt}, {"1h30", std::nullopt},
        {"+5", std::nullopt}, {" 5", std::nullopt}, {"1.5h", std::nullopt},
        {"--5", std::nullopt}, {"5M", std::nullopt},
        // Weeks, and units as words with spaces around them, as people say them.
        {"1w", 604800},     {"2w3d", 1468800},   {"3d1w", std::nullopt},
        {"5 m", 300},       {"5min", 300},       {"5 min", 300},     {"5 minutes", 300},   {"1 hour 30 mins", 5400},
        {"2 hours", 7200},  {"1 week", 604800},  {"10 secs", 10},    {"1hr", 3600},        {"-5 min", -300},
        {"5 fortnights", std::nullopt},          {"5 MIN", std::nullopt},                  {"5 min 3", std::nullopt},
        {"5minutes1h", std::nullopt},            {"5 mi", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(common::parse_duration(c.text), c.seconds) << c.text;
}

// A plain integer is taken as epoch seconds over the full range, kMin included. For a date the
// offset is subtracted: 09:00 at +01:00 is 3600 less than 09:00Z, and 09:00:30 at -05:30 is 30 +
// 19800 more. A date without a time, a one-digit hour, second 60 and trailing text are all
// refused.
TEST(HumanTime, UnixSecondsAndOffsetTimes) {
    const struct {
        std::string text;
        std::optional<std::int64_t> epoch;
    } cases[] = {
        {"0", 0},
        {"1797498000", 1797498000},
        {"-5", -5},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"2026-12-17T09:00Z", 1797498000},
        {"2026-12-17T09:00:00Z", 1797498000},
        {"2026-12-17 09:00:00+01:00", 1797494400},
        {"2026-12-17T09:00:00+0100", 1797494400},
        {"2026-12-17T09:00-05", 1797516000},
        {"2026-12-17T09:00:30-05:30", 1797517830},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T12:00Z", 1709208000},
        {"2026-02-29T12:00Z", std::nullopt},
        {"2026-13-01T00:00Z", std::nullopt},
        {"2026-12-32T00:00Z", std::nullopt},
        {"2026-12-17T24:00Z", std::nullopt},
        {"2026-12-17T09:60Z", std::nullopt},
        {"2026-12-17T09:00:60Z", std::nullopt},
        {"2026-12-17T09:00+24:00", std::nullopt},
        {"2026-12-17", std::nullopt},
        {"2026-12-17T9:00", std::nullopt},
        {"2026-12-17T09:00Zjunk", std::nullopt},
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
        {"12abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(common::parse_point_in_time(c.text), c.epoch) << c.text;
}

// A time without an offset is the machine's local time: reading it back in the local offset of
// the instant found gives the same wall clock.
TEST(HumanTime, TimesWithoutAnOffsetAreLocal) {
    const std::int64_t wall_as_utc = 1797498000;  // 2026-12-17 09:00:00 on the wall
    const auto epoch = common::parse_point_in_time("2026-12-17T09:00");
    ASSERT_TRUE(epoch.has_value());
    // The offset is asked for at the instant found, not for today, because daylight saving can
    // make the two differ.
    const auto offset = platform::utc_offset_at(*epoch);
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(*epoch + *offset, wall_as_utc);
    // The space separator and the written seconds must lead to the same instant as the T form
    // without seconds.
    EXPECT_EQ(common::parse_point_in_time("2026-12-17 09:00:00"), epoch);
}

// Distances are cut, not rounded: 3599 seconds show as 59m, 86399 as 23h59m, and 3 days plus 7000
// seconds as 3d, without the hours.
TEST(HumanTime, DistancesForTables) {
    const struct {
        std::int64_t when;
        std::string shown;
    } cases[] = {
        {1000, "now"},          {1045, "in 45s"},      {1000 - 300, "5m ago"}, {1000 + 3599, "in 59m"},
        {1000 + 5400, "in 1h30m"}, {1000 + 7200, "in 2h"}, {1000 - 86399, "23h59m ago"},
        {1000 + 3 * 86400 + 7000, "in 3d"}, {kMin, "a very long time ago"},
    };
    // The current time is passed in as 1000, so the rows do not depend on the clock. From there
    // the distance to kMin does not fit in 64 bits, and the row expects words instead of a number.
    for (const auto& c : cases) EXPECT_EQ(common::relative_time(c.when, 1000), c.shown) << c.when;
    // kMin has no positive counterpart in 64 bits, yet its size must still print: 2^63 seconds are
    // 106751991167300 whole days, shown without a sign.
    EXPECT_EQ(common::short_duration(kMin), "106751991167300d");
}

TEST(HumanTime, CheckedSum) {
    EXPECT_EQ(common::checked_sum(1, 2), 3);
    EXPECT_EQ(common::checked_sum(kMax, 0), kMax);
    EXPECT_EQ(common::checked_sum(kMax, 1), std::nullopt);
    EXPECT_EQ(common::checked_sum(kMin, -1), std::nullopt);
    // Operands of opposite sign cannot overflow, so even a term of -kMax must give a sum.
    EXPECT_EQ(common::checked_sum(1797498000, -kMax), 1797498000 - kMax);
}

}  // namespace
}  // namespace vyr
