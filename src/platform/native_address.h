#pragma once

// The conversion between SocketAddress and the system's socket address structures, which POSIX
// and Winsock lay out alike. Private to the socket implementations.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/sockets.h"

namespace vyr::platform::native {

struct Address {
    sockaddr_storage storage{};
    int length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline Address address_of(const SocketAddress& address) {
    Address native;
    if (address.v6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(native.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        std::memcpy(&v6.sin6_addr, address.bytes, 16);
        native.length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(native.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.bytes, 4);
        native.length = sizeof v4;
    }
    return native;
}

/// The port of an IPv4 or IPv6 address; nothing for another family.
inline std::optional<std::uint16_t> port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::nullopt;
}

}  // namespace vyr::platform::native
