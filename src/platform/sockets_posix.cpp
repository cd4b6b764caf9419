/*
 * Creates and drives TCP sockets through the POSIX calls, with errors returned as values that
 * carry the errno code and its text. Sockets made here are non-blocking, so reads and writes try
 * the system call first and fall back to a poll bounded by a deadline when the kernel has nothing
 * to give or no room. A listener is bound to a loopback port picked by the kernel, which is then
 * asked for separately. Closing comes in two forms, reset or orderly, chosen through the linger
 * option just before the descriptor is released.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/idle_turn.h"
#include "platform/native_address.h"

namespace vyr::platform {
namespace {

Error os_error(int code) {
    return Error{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.native); }

int poll_timeout(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    // Rounded up so that 0.4 ms left becomes 1 and not 0, which would end the wait early. A
    // deadline already past is clamped to 0, a check without sleeping, and a very distant one to
    // INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Waits for any of the events; false when the deadline passed first. Error and hang-up count as
// ready, so the following call reports them.
std::expected<bool, Error> wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int timeout = poll_timeout(deadline);
        const int n = ::poll(&entry, 1, timeout);
        if (n > 0) return true;
        if (n == 0) {
            // A capped timeout can run out before the deadline does, so the wait goes round again
            // with a freshly computed one.
            if (timeout != 0 && std::chrono::steady_clock::now() < deadline) continue;
            return false;
        }
        // An interrupted poll is retried; since the timeout is derived from the fixed deadline,
        // repeated signals do not lengthen the wait.
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

}  // namespace

void close_socket(Socket& socket) {
    if (socket.native != -1) ::close(fd_of(socket));
    // Marks the socket as closed, so a second call does nothing and cannot close a descriptor
    // number the kernel has since reused.
    socket.native = -1;
}

std::expected<Socket, Error> listen_loopback(int backlog) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.is_open()) return std::unexpected(os_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; local_port reads back which one.
    address.sin_port = 0;
    if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_of(socket), backlog) != 0) {
        return std::unexpected(os_error(errno));
    }
    return socket;
}

std::expected<std::uint16_t, Error> local_port(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (const auto port = native::port_of(address)) return *port;
    return std::unexpected(os_error(EAFNOSUPPORT));
}

bool poll_readable(const Socket& socket, int timeout_ms) {
    pollfd entry{fd_of(socket), POLLIN, 0};
    const int n = ::poll(&entry, 1, timeout_ms);
    // False covers a timeout, a failed or interrupted poll, and an error state without POLLIN.
    // True may also mean end of stream or, on a listener, a waiting connection.
    return n > 0 && (entry.revents & POLLIN) != 0;
}

std::expected<Socket, Error> accept_connection(const Socket& listener) {
    for (;;) {
        // Linux does not pass the listener's non-blocking flag on to accepted sockets, so both
        // flags are given here. With no connection pending this returns EAGAIN as an error instead
        // of waiting.
        const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
}

std::expected<Socket, Error> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    const native::Address target = native::address_of(address);
    Socket socket(::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.is_open()) return std::unexpected(os_error(errno));
    if (::connect(fd_of(socket), target.get(), static_cast<socklen_t>(target.length)) == 0) return socket;
    // After EINTR the connect carries on in the background, just as after EINPROGRESS, so it is
    // waited for and not called again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
    const auto ready = wait_for(fd_of(socket), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(os_error(ETIMEDOUT));
    // Becoming writable says that the attempt ended, not how; SO_ERROR holds the outcome, 0 for
    // connected.
    int failure = 0;
    socklen_t failure_len = sizeof failure;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &failure, &failure_len) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (failure != 0) return std::unexpected(os_error(failure));
    return socket;
}

std::expected<std::size_t, Error> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline) {
    if (buffer.empty()) return 0;
    for (;;) {
        // Receiving comes before waiting, so bytes that have already arrived are returned even if
        // the deadline has passed. For a non-empty buffer, 0 means the peer ended its stream.
        const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
        const auto ready = wait_for(fd_of(socket), POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(os_error(ETIMEDOUT));
    }
}

std::expected<std::size_t, Error> write_some(const Socket& socket, std::string_view bytes, Deadline deadline) {
    if (bytes.empty()) return 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that closed early must give an error here, not end the process by SIGPIPE.
        const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // May be less than bytes.size(); the caller has to send the rest.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno));
        const auto ready = wait_for(fd_of(socket), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(os_error(ETIMEDOUT));
    }
}

// Never waits, and keeps three outcomes apart: an empty optional when nothing has arrived yet, 0
// at end of stream, and an error. An empty buffer also gives 0, so that value says nothing about
// the stream.
std::expected<std::optional<std::size_t>, Error> read_arrived(const Socket& socket, std::span<char> buffer) {
    if (buffer.empty()) return std::optional<std::size_t>{0};
    for (;;) {
        const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return std::optional<std::size_t>{static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
        return std::unexpected(os_error(errno));
    }
}

std::expected<void, Error> shutdown_write(const Socket& socket) {
    if (::shutdown(fd_of(socket), SHUT_WR) != 0) return std::unexpected(os_error(errno));
    return {};
}

VYR_IDLE_TURN void close_with_reset(Socket& socket) {
    if (!socket.is_open()) return;
    // Linger on with zero seconds makes close drop unsent data and send a reset instead of a FIN.
    const linger abort{1, 0};
    (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close_socket(socket);
}

// Sets the same option without closing, so the reset happens at whatever close comes later, unless
// close_in_order turns it off first.
void reset_on_close(const Socket& socket) {
    const linger abort{1, 0};
    (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void close_in_order(Socket& socket) {
    if (!socket.is_open()) return;
    const linger orderly{0, 0};
    (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
    close_socket(socket);
}

// A reset moves the connection to CLOSED: POLLHUP, and POLLERR until SO_ERROR is read. The peer's
// FIN alone gives only POLLIN/POLLRDHUP.
bool peer_reset(const Socket& socket) {
    pollfd entry{fd_of(socket), POLLIN, 0};
    // Zero timeout: looks at the present state and returns at once. POLLERR and POLLHUP are
    // reported without being requested.
    if (::poll(&entry, 1, 0) <= 0) return false;
    return (entry.revents & (POLLERR | POLLHUP)) != 0;
}

VYR_IDLE_TURN bool poll_sockets(std::span<PollEntry> entries, int timeout_ms) {
    // An idle agent polls one socket a turn: a few entries on the stack spare it an allocation,
    // and the allocator's state that it would touch again after every sleep.
    std::array<pollfd, 8> on_stack{};
    // Eight entries still fit on the stack; nine allocate a vector of nine.
    std::vector<pollfd> on_heap(entries.size() > on_stack.size() ? entries.size() : 0);
    pollfd* fds = on_heap.empty() ? on_stack.data() : on_heap.data();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        fds[i] = pollfd{fd_of(*entries[i].socket), POLLIN, 0};
        // Cleared before the poll, so a false return leaves no stale flag from an earlier turn.
        entries[i].ready = false;
    }
    const int n = ::poll(fds, entries.size(), timeout_ms);
    if (n <= 0) return false;
    // Hang-up and error count as ready too, so the caller's next read can find out what happened.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
}

}  // namespace vyr::platform
