/*
 * Gets the offset by converting the instant to local wall-clock time and subtracting, with both
 * sides as tick counts from 1601.
 */
#include "platform/local_time.h"

#include <windows.h>

namespace vyr::platform {
namespace {

// FILETIME counts 100 ns intervals from 1601-01-01; Unix seconds start 11644473600 s later.
constexpr std::int64_t kUnixEpochInFileTimeSeconds = 11644473600LL;
constexpr std::int64_t kTicksPerSecond = 10'000'000LL;

}  // namespace

std::optional<std::int32_t> utc_offset_at(std::int64_t unix_seconds) {
    // The bounds keep the sum at 0 or above and its product with the ticks, at most about 9.12e18,
    // inside a signed 64-bit integer.
    if (unix_seconds < -kUnixEpochInFileTimeSeconds || unix_seconds > 900'000'000'000LL) return std::nullopt;
    ULARGE_INTEGER ticks;
    ticks.QuadPart = static_cast<ULONGLONG>((unix_seconds + kUnixEpochInFileTimeSeconds) * kTicksPerSecond);
    FILETIME utc_ft{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{}, local{};
    if (!FileTimeToSystemTime(&utc_ft, &utc)) return std::nullopt;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
    FILETIME local_ft{};
    if (!SystemTimeToFileTime(&local, &local_ft)) return std::nullopt;
    ULARGE_INTEGER local_ticks;
    local_ticks.LowPart = local_ft.dwLowDateTime;
    local_ticks.HighPart = local_ft.dwHighDateTime;
    // One hour east of UTC gives 36,000,000,000 ticks, hence 3600; zones to the west come out
    // negative, so the subtraction is signed.
    const std::int64_t diff = static_cast<std::int64_t>(local_ticks.QuadPart) - static_cast<std::int64_t>(ticks.QuadPart);
    return static_cast<std::int32_t>(diff / kTicksPerSecond);
}

}  // namespace vyr::platform
