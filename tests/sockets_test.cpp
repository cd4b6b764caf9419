/*
 * Checks the parsing of socket addresses and the socket calls over real loopback connections. The
 * connection tests open a listener, learn its port from local_port and pass it through loopback()
 * and parse_socket_address to connect_with_timeout. Tests that need both ends take them from
 * connected_pair; the backlog test builds its own, since its reset must come before the accept.
 * Reads and writes get an absolute deadline on the steady clock, so a call that would hang shows
 * up as a failure instead.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

TEST(ParseSocketAddress, AcceptsTheUsualForms) {
    const struct {
        const char* text;
        bool v6;
        // Bytes in network order. An IPv4 case fills only the first four; entries left out are
        // zero, so {} stands for the all-zero address.
        std::array<int, 16> bytes;
        int port;
    } cases[] = {
        {"127.0.0.1:80", false, {127, 0, 0, 1}, 80},
        {"127.0.0.1:0", false, {127, 0, 0, 1}, 0},
        {"0.0.0.0:65535", false, {}, 65535},
        {"10.200.3.255:00443", false, {10, 200, 3, 255}, 443},
        {"[::1]:8080", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080},
        {"[::]:1", true, {}, 1},
        {"[1:2:3:4:5:6:7:8]:9", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 9},
        {"[fe80::aB:1]:2", true, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0, 1}, 2},
        {"[::ffff:1.2.3.4]:5", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}, 5},
        {"[1:2:3:4:5:6:7::]:6", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 6},
    };
    // "[fe80::aB:1]:2" has three written groups, FE80, 00AB and 0001, so "::" fills the other five
    // with ten zero bytes and AB lands at index 13. Hex digits may be of either case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = platform::parse_socket_address(c.text);
        // Stops here on a failed parse, because the lines below dereference the result.
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->v6, c.v6);
        EXPECT_EQ(address->port, c.port);
        for (int i = 0; i < (c.v6 ? 16 : 4); ++i) EXPECT_EQ(address->bytes[i], c.bytes[i]) << "byte " << i;
    }
}

TEST(ParseSocketAddress, RefusesEverythingElse) {
    for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:-1",
                             "127.0.0.1:+1", "127.0.0.1:8a", "localhost:80", "1.2.3:4", "1.2.3.4.5:6",
                             "01.2.3.4:5", "256.1.1.1:1", " 127.0.0.1:80", "127.0.0.1:80 ", "::1:80", "[::1]",
                             "[::1]80", "[::1:80", "[1::2::3]:4", "[1:2:3:4:5:6:7:8:9]:1", "[1:2:3:4:5:6:7::8]:1",
                             "[12345::]:1", "[::g]:1", "[::1.2.3]:1", "[1.2.3.4]:1"}) {
        // The quotes make the empty text and the stray spaces visible in a failure message.
        EXPECT_FALSE(platform::parse_socket_address(text).has_value()) << '"' << text << '"';
    }
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Connect, ClosedPortIsRefusedWithTheSystemsText) {
    std::uint16_t port = 0;
    {
        // This listener only serves to obtain a port number. It is gone at the end of the block,
        // so the connect below meets a port where nobody listens.
        auto listener = platform::listen_loopback(1);
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        port = *platform::local_port(*listener);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto connection = platform::connect_with_timeout(*platform::parse_socket_address(loopback(port)), 2s);
    ASSERT_FALSE(connection.has_value());
    // The number must appear both as the code and inside the text: on Linux a refused connection
    // is 111, so the message has to contain " (os error 111)".
    EXPECT_NE(connection.error().code, 0);
    EXPECT_NE(connection.error().message.find(" (os error " + std::to_string(connection.error().code) + ")"),
              std::string::npos)
        << connection.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Connect, NeverWaitsPastItsTimeOut) {
    // A listener that never accepts: once its queue is full the system may drop further attempts
    // unanswered, which is where the time-out has to hold.
    auto listener = platform::listen_loopback(1);
    ASSERT_TRUE(listener.has_value());
    const auto address = *platform::parse_socket_address(loopback(*platform::local_port(*listener)));
    // Connections that succeed stay open here, so they go on occupying the listener's queue during
    // the later attempts.
    std::vector<platform::Socket> held;
    for (int i = 0; i < 8; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto connection = platform::connect_with_timeout(address, 300ms);
        // Success and failure are both fine; only the duration counts. The limit is far above the
        // 300 ms asked for, to leave room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "attempt " << i;
        if (connection) held.push_back(std::move(*connection));
    }
}

TEST(Listen, PollSeesAPendingConnectionAndAcceptTakesIt) {
    auto listener = platform::listen_loopback(4);
    ASSERT_TRUE(listener.has_value());
    EXPECT_FALSE(platform::poll_readable(*listener, 0));
    EXPECT_FALSE(platform::accept_connection(*listener).has_value());  // nothing waiting: no blocking
    const auto address = *platform::parse_socket_address(loopback(*platform::local_port(*listener)));
    auto client = platform::connect_with_timeout(address, 2s);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // Waits up to five seconds instead of polling once, so the test does not depend on how soon
    // the listener reports the connection.
    EXPECT_TRUE(platform::poll_readable(*listener, 5000));
    auto server = platform::accept_connection(*listener);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    // The accept took the one waiting connection, so the listener is quiet again.
    EXPECT_FALSE(platform::poll_readable(*listener, 0));
}

// A connected pair on loopback: the client's end and the server's accepted end.
struct Pair {
    platform::Socket client;
    platform::Socket server;
};

// One thread can play both ends because the connect completes against the backlog, before the
// accept. The listener goes away on return; the accepted connection does not depend on it.
Pair connected_pair() {
    auto listener = platform::listen_loopback(4);
    const auto address = *platform::parse_socket_address(loopback(*platform::local_port(*listener)));
    auto client = platform::connect_with_timeout(address, 2s);
    EXPECT_TRUE(platform::poll_readable(*listener, 5000));
    auto server = platform::accept_connection(*listener);
    return Pair{std::move(*client), std::move(*server)};
}

// A reset takes a moment to reach the other end, so its state is polled. The state is checked
// before the clock, which means even a zero limit gets one look.
bool becomes_reset(const platform::Socket& socket, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!platform::peer_reset(socket)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The sender writes its frame, ends its writing, and then either gives up (reset) or closes in
// order. The reader has taken every byte already, so only the connection's state can tell.
TEST(PeerReset, SeenAfterTheWholeFrameAndTheEndOfWriting) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "peer resets" : "peer closes in order");
        Pair pair = connected_pair();
        ASSERT_TRUE(pair.server.is_open());
        // value_or(0) turns an error into a count that cannot equal 3.
        ASSERT_EQ(platform::write_some(pair.client, "abc", std::chrono::steady_clock::now() + 2s).value_or(0), 3u);
        ASSERT_TRUE(platform::shutdown_write(pair.client).has_value());
        std::array<char, 8> buffer{};
        ASSERT_EQ(platform::read_some(pair.server, buffer, std::chrono::steady_clock::now() + 5s).value_or(0), 3u);
        // Zero means the end of the stream here, so an error must not look like it: it becomes 9,
        // more than the buffer of 8 could yield.
        EXPECT_EQ(platform::read_some(pair.server, buffer, std::chrono::steady_clock::now() + 5s).value_or(9), 0u);
        EXPECT_FALSE(platform::peer_reset(pair.server)) << "the end of writing alone is no reset";
        if (reset) {
            platform::close_with_reset(pair.client);
            EXPECT_TRUE(becomes_reset(pair.server, 5s));
        } else {
            platform::close_socket(pair.client);
            // That no reset arrives cannot be waited for, so a wrong one gets 100 ms to show
            // itself.
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(platform::peer_reset(pair.server));
        }
    }
}

// A sender that gave up while its connection still waited in the backlog: the connection is
// accepted all the same, and its bytes may still be readable, but it shows as reset.
TEST(PeerReset, SeenOnAConnectionResetBeforeItWasAccepted) {
    auto listener = platform::listen_loopback(4);
    const auto address = *platform::parse_socket_address(loopback(*platform::local_port(*listener)));
    auto client = platform::connect_with_timeout(address, 2s);
    ASSERT_TRUE(client.has_value());
    ASSERT_EQ(platform::write_some(*client, "abc", std::chrono::steady_clock::now() + 2s).value_or(0), 3u);
    ASSERT_TRUE(platform::shutdown_write(*client).has_value());
    platform::close_with_reset(*client);
    ASSERT_TRUE(platform::poll_readable(*listener, 5000));
    auto server = platform::accept_connection(*listener);
    // Systems differ on whether such a connection can still be accepted. Without one there is
    // nothing to check, hence a skip and not a failure.
    if (!server) GTEST_SKIP() << "this system drops a reset connection from the backlog: " << server.error().message;
    EXPECT_TRUE(becomes_reset(*server, 5s));
}

// An accepted connection set to reset on close tells its peer so at any close until it is closed
// in order: the peer's read fails instead of reading the end of the stream.
TEST(ResetOnClose, CloseResetsUntilClosedInOrder) {
    for (const bool in_order : {false, true}) {
        SCOPED_TRACE(in_order ? "closed in order" : "plain close");
        Pair pair = connected_pair();
        ASSERT_TRUE(pair.server.is_open());
        ASSERT_TRUE(platform::shutdown_write(pair.client).has_value());
        // Both rounds set this; only the way of closing differs, so close_in_order has to undo it.
        platform::reset_on_close(pair.server);
        if (in_order) {
            platform::close_in_order(pair.server);
        } else {
            platform::close_socket(pair.server);
        }
        std::array<char, 8> buffer{};
        // The client ended only its writing, so it can still read how the server closed: zero
        // bytes for an orderly end, an error for a reset.
        const auto got = platform::read_some(pair.client, buffer, std::chrono::steady_clock::now() + 5s);
        if (in_order) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, 0u);
        } else {
            EXPECT_FALSE(got.has_value()) << "the peer read an orderly end";
        }
    }
}

TEST(Listen, ClosedSocketPollsAsNothing) {
    // A default-constructed socket holds no connection; polling it must answer false at once.
    platform::Socket closed;
    EXPECT_FALSE(platform::poll_readable(closed, 0));
}

}  // namespace
}  // namespace vyr
