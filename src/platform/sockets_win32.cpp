#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/idle_turn.h"
#include "platform/native_address.h"
#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

Error socket_error(int code) { return Error{code, error_text(static_cast<DWORD>(code))}; }
Error last_socket_error() { return socket_error(WSAGetLastError()); }

SOCKET handle_of(const Socket& socket) { return static_cast<SOCKET>(socket.native); }

// WSAStartup is reference counted and never undone here: sockets may live until the process ends.
bool winsock_started() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

int poll_timeout(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// True when the connection was reset. Wine's recv reads a reset that has already arrived as the
// peer's orderly end (0 bytes, SO_ERROR 0), while WSAPoll keeps showing POLLERR for it.
bool reset_seen(SOCKET handle) {
    WSAPOLLFD entry{handle, POLLRDNORM, 0};
    return WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

// A recv that read nothing is an orderly end only when the connection was not reset.
std::expected<std::size_t, Error> end_or_reset(SOCKET handle) {
    if (reset_seen(handle)) return std::unexpected(socket_error(WSAECONNRESET));
    return 0;
}

// Waits for any of the events; false when the deadline passed first. Error and hang-up count as
// ready, so the following call reports them.
std::expected<bool, Error> wait_for(SOCKET handle, SHORT events, Deadline deadline) {
    for (;;) {
        WSAPOLLFD entry{handle, events, 0};
        const int timeout = poll_timeout(deadline);
        const int n = WSAPoll(&entry, 1, timeout);
        // Wine shows a reset only here: the recv that follows reads 0, as if the peer had closed
        // in order, and SO_ERROR stays 0.
        if (n > 0 && (entry.revents & POLLERR) != 0 && (entry.revents & events) == 0) {
            return std::unexpected(socket_error(WSAECONNRESET));
        }
        if (n > 0) return true;
        if (n == 0) {
            if (timeout != 0 && std::chrono::steady_clock::now() < deadline) continue;
            return false;
        }
        if (WSAGetLastError() != WSAEINTR) return std::unexpected(last_socket_error());
    }
}

bool set_non_blocking(SOCKET handle) {
    u_long on = 1;
    return ioctlsocket(handle, FIONBIO, &on) == 0;
}

// Without the flag a spawned child (the hand-off) would keep the socket, and with it the port, alive.
// Older systems refuse the flag; the handle is then made non-inheritable afterwards.
std::expected<Socket, Error> new_socket(int family) {
    if (!winsock_started()) return std::unexpected(socket_error(WSANOTINITIALISED));
    SOCKET handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        handle = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (handle != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (handle == INVALID_SOCKET) return std::unexpected(last_socket_error());
    Socket socket(static_cast<std::intptr_t>(handle));
    if (!set_non_blocking(handle)) return std::unexpected(last_socket_error());
    return socket;
}

}  // namespace

void close_socket(Socket& socket) {
    if (socket.native != -1) closesocket(handle_of(socket));
    socket.native = -1;
}

std::expected<Socket, Error> listen_loopback(int backlog) {
    auto socket = new_socket(AF_INET);
    if (!socket) return socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(handle_of(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(handle_of(*socket), backlog) != 0) {
        return std::unexpected(last_socket_error());
    }
    return socket;
}

std::expected<std::uint16_t, Error> local_port(const Socket& socket) {
    sockaddr_storage address{};
    int len = sizeof address;
    if (getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        return std::unexpected(last_socket_error());
    }
    if (const auto port = native::port_of(address)) return *port;
    return std::unexpected(socket_error(WSAEAFNOSUPPORT));
}

bool poll_readable(const Socket& socket, int timeout_ms) {
    WSAPOLLFD entry{handle_of(socket), POLLRDNORM, 0};
    const int n = WSAPoll(&entry, 1, timeout_ms);
    return n > 0 && (entry.revents & POLLRDNORM) != 0;
}

std::expected<Socket, Error> accept_connection(const Socket& listener) {
    const SOCKET handle = accept(handle_of(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) return std::unexpected(last_socket_error());
    Socket socket(static_cast<std::intptr_t>(handle));
    // An accepted socket takes the listener's attributes; both are set again in case a layered
    // provider does not pass them on.
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
    if (!set_non_blocking(handle)) return std::unexpected(last_socket_error());
    return socket;
}

std::expected<Socket, Error> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const native::Address target = native::address_of(address);
    auto socket = new_socket(target.storage.ss_family);
    if (!socket) return socket;
    const SOCKET handle = handle_of(*socket);
    if (connect(handle, target.get(), target.length) == 0) return socket;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_socket_error());

    // WSAPoll does not report a refused connect on older Windows; select does.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
    const auto ms = std::max<std::int64_t>(0, timeout.count());
    timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int n = select(0, nullptr, &writable, &failed, &wait);
    if (n == SOCKET_ERROR) return std::unexpected(last_socket_error());
    if (n == 0) return std::unexpected(socket_error(WSAETIMEDOUT));
    int failure = 0;
    int failure_len = sizeof failure;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &failure_len) != 0) {
        return std::unexpected(last_socket_error());
    }
    if (failure != 0) return std::unexpected(socket_error(failure));
    if (FD_ISSET(handle, &failed)) return std::unexpected(socket_error(WSAECONNREFUSED));
    return socket;
}

std::expected<std::size_t, Error> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline) {
    if (buffer.empty()) return 0;
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int n = recv(handle_of(socket), buffer.data(), want, 0);
        if (n == 0) return end_or_reset(handle_of(socket));
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        const int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (code != WSAEWOULDBLOCK) return std::unexpected(socket_error(code));
        const auto ready = wait_for(handle_of(socket), POLLRDNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(socket_error(WSAETIMEDOUT));
    }
}

std::expected<std::size_t, Error> write_some(const Socket& socket, std::string_view bytes, Deadline deadline) {
    if (bytes.empty()) return 0;
    const int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    for (;;) {
        const int n = send(handle_of(socket), bytes.data(), want, 0);
        if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
        const int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (code != WSAEWOULDBLOCK) return std::unexpected(socket_error(code));
        const auto ready = wait_for(handle_of(socket), POLLWRNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(socket_error(WSAETIMEDOUT));
    }
}

std::expected<std::optional<std::size_t>, Error> read_arrived(const Socket& socket, std::span<char> buffer) {
    if (buffer.empty()) return std::optional<std::size_t>{0};
    const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int n = recv(handle_of(socket), buffer.data(), want, 0);
        if (n == 0) {
            const auto end = end_or_reset(handle_of(socket));
            if (!end) return std::unexpected(end.error());
            return std::optional<std::size_t>{0};
        }
        if (n != SOCKET_ERROR) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
        const int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        if (code == WSAEWOULDBLOCK) return std::optional<std::size_t>{};
        return std::unexpected(socket_error(code));
    }
}

std::expected<void, Error> shutdown_write(const Socket& socket) {
    if (shutdown(handle_of(socket), SD_SEND) != 0) return std::unexpected(last_socket_error());
    return {};
}

VYR_IDLE_TURN void close_with_reset(Socket& socket) {
    if (!socket.is_open()) return;
    const linger abort{1, 0};
    (void)setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    close_socket(socket);
}

void reset_on_close(const Socket& socket) {
    const linger abort{1, 0};
    (void)setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
}

void close_in_order(Socket& socket) {
    if (!socket.is_open()) return;
    const linger orderly{0, 0};
    (void)setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly);
    close_socket(socket);
}

// Wine reports the peer's orderly end of writing as POLLHUP already; only POLLERR is a reset.
bool peer_reset(const Socket& socket) { return reset_seen(handle_of(socket)); }

VYR_IDLE_TURN bool poll_sockets(std::span<PollEntry> entries, int timeout_ms) {
    // An idle agent polls one socket a turn: a few entries on the stack spare it an allocation.
    std::array<WSAPOLLFD, 8> on_stack{};
    std::vector<WSAPOLLFD> on_heap(entries.size() > on_stack.size() ? entries.size() : 0);
    WSAPOLLFD* fds = on_heap.empty() ? on_stack.data() : on_heap.data();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        fds[i] = WSAPOLLFD{handle_of(*entries[i].socket), POLLRDNORM, 0};
        entries[i].ready = false;
    }
    const int n = WSAPoll(fds, static_cast<ULONG>(entries.size()), timeout_ms);
    if (n <= 0) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    }
    return true;
}

}  // namespace vyr::platform
