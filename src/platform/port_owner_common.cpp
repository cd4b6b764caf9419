#include <algorithm>
#include <cstring>

#include "platform/port_owner.h"

namespace vyr::platform {
namespace {

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// ::ffff:a.b.c.d, the form an IPv4 peer takes on a dual-stack socket.
bool is_v4_mapped(const SocketAddress& address) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return address.v6 && std::memcmp(address.bytes, prefix, sizeof prefix) == 0;
}

bool same_host(const SocketAddress& a, const SocketAddress& b) {
    if (a.v6 == b.v6) return std::memcmp(a.bytes, b.bytes, a.v6 ? 16 : 4) == 0;
    const SocketAddress& v6 = a.v6 ? a : b;
    const SocketAddress& v4 = a.v6 ? b : a;
    return is_v4_mapped(v6) && std::memcmp(v6.bytes + 12, v4.bytes, 4) == 0;
}

}  // namespace

bool is_loopback(const SocketAddress& address) {
    if (!address.v6) return address.bytes[0] == 127;
    return all_zero(address.bytes, 15) && address.bytes[15] == 1;
}

bool listener_reaches(const SocketAddress& bound, const SocketAddress& target) {
    if (bound.port != target.port) return false;
    const bool wildcard = all_zero(bound.bytes, bound.v6 ? 16 : 4);
    if (wildcard) return bound.v6 || !target.v6;
    return same_host(bound, target);
}

std::optional<bool> owns_listening_port(std::uint32_t pid, std::uint16_t port) {
    SocketAddress address;
    address.bytes[0] = 127;
    address.bytes[3] = 1;
    address.port = port;
    switch (port_listener(pid, address)) {
        case PortListener::pid_owns: return true;
        case PortListener::other_owns:
        case PortListener::nobody: return false;
        case PortListener::unknown: break;
    }
    return std::nullopt;
}

}  // namespace vyr::platform
