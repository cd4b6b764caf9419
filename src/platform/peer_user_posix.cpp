/*
 * Finds a connection's peer by looking up the socket whose two ends are ours swapped. endpoints_of
 * reads both addresses, find_socket asks the kernel for that one socket over netlink, and user_of
 * compares its owner with our effective uid. A step that fails ends as unknown, so same and other
 * both rest on an entry the kernel returned.
 */
#include "platform/peer_user.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/sock_diag.h"

namespace vyr::platform {
namespace {

struct Endpoints {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

std::optional<Endpoints> endpoints_of(int fd) {
    Endpoints ends;
    socklen_t len = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) return std::nullopt;
    // getsockname overwrote len with the size it stored, so it must be reset to the full buffer.
    len = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &len) != 0) return std::nullopt;
    return ends;
}

// The peer's socket is the one whose source is our peer address and whose destination is us.
// Filled for the family the peer's socket may have: ours, or IPv6 with mapped IPv4 addresses.
bool fill_id(inet_diag_req_v2& request, const Endpoints& ends, int family) {
    auto& id = request.id;
    if (ends.peer.ss_family == AF_INET) {
        const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
        const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
        // Ports and addresses are copied unconverted, since both structures keep them in network
        // byte order.
        id.idiag_sport = peer.sin_port;
        id.idiag_dport = local.sin_port;
        if (family == AF_INET) {
            std::memcpy(id.idiag_src, &peer.sin_addr, 4);
            std::memcpy(id.idiag_dst, &local.sin_addr, 4);
        } else {
            const std::uint32_t mapped = htonl(0xFFFF);
            id.idiag_src[2] = id.idiag_dst[2] = mapped;
            std::memcpy(&id.idiag_src[3], &peer.sin_addr, 4);
            std::memcpy(&id.idiag_dst[3], &local.sin_addr, 4);
        }
        return true;
    }
    if (ends.peer.ss_family == AF_INET6 && family == AF_INET6) {
        const auto& peer = reinterpret_cast<const sockaddr_in6&>(ends.peer);
        const auto& local = reinterpret_cast<const sockaddr_in6&>(ends.local);
        id.idiag_sport = peer.sin6_port;
        id.idiag_dport = local.sin6_port;
        std::memcpy(id.idiag_src, &peer.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &local.sin6_addr, 16);
        return true;
    }
    return false;
}

// One exact lookup over NETLINK_SOCK_DIAG; none when the kernel knows no such socket.
std::optional<inet_diag_msg> find_socket(const Endpoints& ends, int family) {
    auto message = native::tcp_diag_request(family, ~0u, false);
    // No cookie is known here, so the lookup goes by addresses and ports alone.
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fill_id(message.request, ends, family)) return std::nullopt;

    const int fd = native::send_diag_request(message);
    if (fd < 0) return std::nullopt;
    std::optional<inet_diag_msg> found;
    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do {
        n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); n > 0 && NLMSG_OK(header, static_cast<unsigned>(n));
         header = NLMSG_NEXT(header, n)) {
        // An error reply, such as the one for a socket that does not exist, has another type and
        // leaves found empty.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        std::memcpy(&found.emplace(), NLMSG_DATA(header), sizeof(inet_diag_msg));
        break;
    }
    ::close(fd);
    return found;
}

PeerUser user_of(const Socket& connection) {
    const auto ends = endpoints_of(static_cast<int>(connection.native));
    if (!ends) return PeerUser::unknown;
    // A peer may reach an IPv4 address through an IPv6 socket, which is listed under AF_INET6,
    // hence the second try. For an IPv6 connection the first try ends in fill_id, before a request
    // is sent.
    auto entry = find_socket(*ends, AF_INET);
    if (!entry) entry = find_socket(*ends, AF_INET6);
    // A closed peer leaves a time-wait entry whose owner the kernel no longer records (inode 0).
    if (!entry || entry->idiag_inode == 0) return PeerUser::unknown;
    return entry->idiag_uid == ::geteuid() ? PeerUser::same : PeerUser::other;
}

}  // namespace

std::vector<PeerUser> peer_users(std::span<const Socket* const> connections) {
    std::vector<PeerUser> users;
    users.reserve(connections.size());
    for (const Socket* connection : connections) users.push_back(user_of(*connection));
    return users;
}

}  // namespace vyr::platform
