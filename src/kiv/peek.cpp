#include "kiv/peek.h"

#include "common/clock.h"
#include "platform/local_time.h"

namespace vyr::kiv {
namespace {

// Rows written by other writers may carry any second; one the platform cannot place in the
// local zone is shown with today's offset rather than refused.
std::string local_timestamp_at(std::int64_t unix_seconds) {
    auto offset = platform::utc_offset_at(unix_seconds);
    if (!offset) offset = platform::utc_offset_at(common::unix_seconds_now());
    return common::format_local_timestamp(unix_seconds, offset.value_or(0));
}

}  // namespace

std::string render_peek(const std::vector<common::SpoolRow>& rows) {
    std::string out;
    for (const auto& row : rows) {
        out += "#" + std::to_string(row.id) + " from " + (row.from_id.empty() ? "-" : row.from_id) + " at " +
               local_timestamp_at(row.created_at) + "\n";
        out += row.body;
        out += "\n\n";
    }
    return out;
}

}  // namespace vyr::kiv
