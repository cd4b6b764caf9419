#include "fleet/fleet_size.h"

namespace vyr::fleet {
namespace {

// "NATS/1.0", the header names, separators and the blank line, with a message id and stream name
// of up to 64 bytes each: more than the bridge ever writes.
constexpr std::int64_t kHeaderAllowance = 256;

std::string in_units(std::int64_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::int64_t fleet_payload_size(std::string_view body, std::string_view from_id, std::string_view from_node) {
    return static_cast<std::int64_t>(body.size() + 2 * from_id.size() + from_node.size()) + kHeaderAllowance;
}

std::string too_large_text(std::int64_t size, std::int64_t limit) {
    return std::to_string(size) + " bytes, over the broker's limit of " + std::to_string(limit) + " bytes (" +
           in_units(limit) + ")";
}

}  // namespace vyr::fleet
