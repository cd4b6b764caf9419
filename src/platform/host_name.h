#pragma once
// The machine's host name, which names a fleet node when VYR_NODE does not.
#include <optional>
#include <string>

namespace vyr::platform {

/// The host name as the system reports it; none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace vyr::platform
