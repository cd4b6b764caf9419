/*
 * Lets localtime_r apply the zone's rules to that instant and returns the offset it leaves in
 * tm_gmtoff.
 */
#include "platform/local_time.h"

#include <time.h>

namespace vyr::platform {

std::optional<std::int32_t> utc_offset_at(std::int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace vyr::platform
