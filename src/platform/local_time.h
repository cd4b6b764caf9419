#pragma once
// The machine's local time zone.
#include <cstdint>
#include <optional>

namespace vyr::platform {

/// The local zone's offset from UTC in seconds (local minus UTC) at the given Unix second,
/// daylight saving included; none when the instant is outside what the platform can convert.
std::optional<std::int32_t> utc_offset_at(std::int64_t unix_seconds);

}  // namespace vyr::platform
