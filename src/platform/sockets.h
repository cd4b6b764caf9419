#pragma once
// Loopback TCP: the agent's listening socket and the short connections that carry one frame.
// Every socket is non-blocking underneath; the calls below wait with poll and honour a deadline,
// so no caller can be held by a peer that stalls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vyr::platform {

using Deadline = std::chrono::steady_clock::time_point;

/// No deadline: wait as long as it takes.
inline constexpr Deadline kNoDeadline = Deadline::max();

/// An open socket (listening or connected), owned by whoever holds it; closed on destruction.
struct Socket {
    Socket() = default;
    explicit Socket(std::intptr_t native) : native(native) {}
    Socket(Socket&& other) noexcept : native(other.native) { other.native = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool is_open() const { return native != -1; }

    /// The descriptor (POSIX) or SOCKET (Windows); -1 when closed.
    std::intptr_t native = -1;
};

/// Closes the socket now; a closed one is left as it is.
void close_socket(Socket& socket);

/// An IPv4 or IPv6 address with a port, as parsed from its usual text form.
struct SocketAddress {
    bool v6 = false;
    std::uint8_t bytes[16] = {};  // v4 uses the first 4
    std::uint16_t port = 0;
};

/// "a.b.c.d:port" or "[v6]:port"; none for anything else (host names included).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// A TCP socket bound to 127.0.0.1 on a port the system picks, listening, not inherited by
/// child processes.
std::expected<Socket, Error> listen_loopback(int backlog);

/// The port a bound socket got.
std::expected<std::uint16_t, Error> local_port(const Socket& socket);

/// One poll of the socket for incoming data or connections. True only for a positive count
/// with the read event set; a time-out and a poll error both give false.
bool poll_readable(const Socket& socket, int timeout_ms);

/// Takes one pending connection; an error when none is waiting.
std::expected<Socket, Error> accept_connection(const Socket& listener);

/// Connects to the address, giving up after the time-out.
std::expected<Socket, Error> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

/// Reads what is available (at least one byte), waiting until the deadline; 0 means the peer closed.
std::expected<std::size_t, Error> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline);

/// Writes a prefix of the bytes, waiting until the deadline for room; returns how many were taken.
std::expected<std::size_t, Error> write_some(const Socket& socket, std::string_view bytes, Deadline deadline);

/// Reads what has already arrived, without waiting: none when nothing has, 0 when the peer closed.
std::expected<std::optional<std::size_t>, Error> read_arrived(const Socket& socket, std::span<char> buffer);

/// Tells the peer that nothing more will be written; reading stays possible.
std::expected<void, Error> shutdown_write(const Socket& socket);

/// Closes with a reset instead of the orderly end, so a peer learns its bytes were not taken.
void close_with_reset(Socket& socket);

/// From now on, every close of the socket resets the connection, the one the system makes when the
/// process dies included (SO_LINGER with a zero time).
void reset_on_close(const Socket& socket);

/// Closes in order (the peer reads the end of the stream), undoing reset_on_close first.
void close_in_order(Socket& socket);

/// True when the peer has reset the connection, without reading from it. After the peer's orderly
/// end of writing a later reset shows only as an error or hang-up state, never as a read error.
bool peer_reset(const Socket& socket);

/// One socket of a poll_sockets call and whether it has something to report.
struct PollEntry {
    const Socket* socket = nullptr;
    bool ready = false;  // data, a connection, a hang-up or an error is waiting
};

/// One poll of all the sockets for incoming data or connections; false on a time-out or a poll error.
bool poll_sockets(std::span<PollEntry> entries, int timeout_ms);

}  // namespace vyr::platform
