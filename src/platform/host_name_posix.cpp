/*
 * Asks gethostname for the name; the spare zeroed last byte keeps it terminated.
 */
#include "platform/host_name.h"

#include <unistd.h>

namespace vyr::platform {

std::optional<std::string> host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

}  // namespace vyr::platform
