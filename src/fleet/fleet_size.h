#pragma once
// The broker takes a message only up to its maximum payload, counted over the body and the
// headers it travels with. The bridge learns the limit from the server and keeps it in the fleet
// file, so `kiv send` can refuse a message the broker would never take before it is queued.
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::fleet {

/// The bytes the broker counts for a message: the body, the headers naming the sender and its
/// node, and room for the message id and the stream the publish expects.
std::int64_t fleet_payload_size(std::string_view body, std::string_view from_id, std::string_view from_node);

/// "2000109 bytes, over the broker's limit of 1048576 bytes (1 MiB)"
std::string too_large_text(std::int64_t size, std::int64_t limit);

}  // namespace vyr::fleet
