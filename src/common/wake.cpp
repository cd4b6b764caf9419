#include "common/wake.h"

#include <array>

#include "common/kivery.h"
#include "common/registry.h"
#include "common/send.h"
#include "platform/sockets.h"

namespace vyr::common {

bool wake_agent(std::string_view id) {
    const Path kivery = kivery_dir();
    const auto row = lookup_agent(id, kivery);
    if (!row) return false;
    const auto address = checked_listener_address(*row, id, kivery);
    if (!address) return false;
    auto connection = platform::connect_with_timeout(*address, kWakeConnectTimeout);
    if (!connection) {
        forget_if_gone(id, row->address, kivery);
        return false;
    }
    // The end of writing with nothing written is what the listener reads as a wake-up. The socket
    // stays open until the listener closes its end, so the listener can still tell who we are.
    (void)platform::shutdown_write(*connection);
    std::array<char, 16> scratch;
    const auto deadline = std::chrono::steady_clock::now() + kWakeConnectTimeout;
    while (platform::read_some(*connection, scratch, deadline).value_or(0) > 0) {
    }
    platform::close_socket(*connection);
    return true;
}

}  // namespace vyr::common
