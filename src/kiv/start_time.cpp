#include "kiv/start_time.h"

#include <string>

#include "common/human_time.h"

namespace vyr::kiv {
namespace {

constexpr std::int64_t kQuarterHour = 900;
constexpr std::int64_t kWestmostOffset = -12 * 3600;
constexpr std::int64_t kEastmostOffset = 14 * 3600;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

// Every zone's offset is a whole number of quarter hours: the smallest one that keeps the start
// at or before the bound gives the latest start the text allows.
std::optional<std::int64_t> placed_by_bound(std::int64_t wall_as_utc, std::int64_t not_after) {
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(wall_as_utc, not_after, &offset)) return std::nullopt;
    offset = ceil_div(offset, kQuarterHour) * kQuarterHour;
    if (offset > kEastmostOffset) return std::nullopt;  // no zone reads this text before the bound
    if (offset < kWestmostOffset) offset = kWestmostOffset;
    return wall_as_utc - offset;
}

}  // namespace

std::optional<std::int64_t> parse_local_timestamp(std::string_view text, std::optional<std::int64_t> not_after) {
    const auto space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view label = text.substr(space + 1);
    const std::string wall(text.substr(0, space));
    if (label == "PST") return common::parse_point_in_time(wall + "-08:00");
    if (label == "PDT") return common::parse_point_in_time(wall + "-07:00");
    if (label != "PT" || !not_after) return std::nullopt;
    const auto as_utc = common::parse_point_in_time(wall + "Z");
    if (!as_utc) return std::nullopt;
    return placed_by_bound(*as_utc, *not_after);
}

std::optional<std::int64_t> start_instant(const common::InfoJson& record, std::optional<std::int64_t> written_at) {
    if (record.started_at) return record.started_at;
    return parse_local_timestamp(record.started, written_at);
}

}  // namespace vyr::kiv
