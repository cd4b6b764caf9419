#pragma once
// Which process listens on a loopback port: a sender checks that the port it is about to
// connect to still belongs to the agent registered for it, and not to a program that took
// the port after the agent died.
#include <cstdint>
#include <optional>

#include "platform/sockets.h"

namespace vyr::platform {

/// What the system says about the listening socket(s) that a connection to an address would reach.
enum class PortListener {
    pid_owns,    // every such socket is held by the process
    other_owns,  // at least one is held by another process
    nobody,      // nothing listens there
    unknown,     // the system cannot tell (Wine reports owner 0 for every socket)
};

/// Looks up who listens at the address (its exact address or a wildcard on its port).
PortListener port_listener(std::uint32_t pid, const SocketAddress& address);

/// True when the process holds the socket listening on 127.0.0.1:port, false when another process
/// holds it or nothing listens there, none when the system cannot tell.
std::optional<bool> owns_listening_port(std::uint32_t pid, std::uint16_t port);

/// True for 127.0.0.0/8 and ::1, the only addresses an agent's messages are ever sent to.
bool is_loopback(const SocketAddress& address);

/// True when a listener bound to `bound` takes connections made to `target`: the same address,
/// or a wildcard of a family that can carry it (an IPv6 wildcard also takes IPv4 unless v6-only).
bool listener_reaches(const SocketAddress& bound, const SocketAddress& target);

}  // namespace vyr::platform
