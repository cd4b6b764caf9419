/*
 * Stores the port and bytes that an interrupt handler sends; the port is zeroed first and set
 * last, so a handler that reads it in between sends nothing.
 */
#include <algorithm>

#include "platform/interrupt_knock.h"

namespace vyr::platform {

namespace knock {

std::atomic<std::uint16_t> port{0};
std::array<char, kMaxKnockBytes> bytes{};
std::atomic<std::size_t> size{0};

}  // namespace knock

void wake_on_interrupt(std::uint16_t port, std::string_view bytes) {
    knock::port.store(0);
    const std::size_t size = bytes.size() <= knock::bytes.size() ? bytes.size() : 0;
    std::copy_n(bytes.data(), size, knock::bytes.data());
    knock::size.store(size);
    knock::port.store(port);
}

}  // namespace vyr::platform
