#pragma once
// Which user the process at the other end of an accepted loopback connection runs as. The system
// knows it only while that process holds its socket: after it closes, the kernel keeps a bare
// time-wait entry without owner (Linux), and Wine reports owner 0 for every socket.
#include <span>
#include <vector>

#include "platform/sockets.h"

namespace vyr::platform {

/// The peer's user compared with ours.
enum class PeerUser { same, other, unknown };

/// Asks the system who holds the other end of the connection.
PeerUser peer_user(const Socket& connection);

/// The same for several connections at once, in their order; on Windows one look at the
/// connection table serves them all (a table read costs tens of milliseconds under Wine).
std::vector<PeerUser> peer_users(std::span<const Socket* const> connections);

}  // namespace vyr::platform
