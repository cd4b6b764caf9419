#pragma once

// Asking the Linux kernel's socket diagnostics (NETLINK_SOCK_DIAG) about TCP sockets, for the
// POSIX port-owner and peer-user lookups. Private to those implementations.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vyr::platform::native {

/// One request: a header and the TCP query of one family.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

/// A query of TCP sockets of the family in the states (a bit per state); `dump` asks for every
/// match, otherwise the one socket that the request's id names.
inline DiagRequest tcp_diag_request(int family, std::uint32_t states, bool dump) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    return message;
}

/// A diagnostics socket that has sent the request, for the caller to read and close; -1 when the
/// interface cannot be reached.
inline int send_diag_request(const DiagRequest& message) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace vyr::platform::native
