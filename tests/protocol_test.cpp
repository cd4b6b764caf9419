/*
 * Checks the framing of messages: a four-byte big-endian length, then that many bytes of UTF-8
 * text, in which an optional reply line names the sender. Most tests run read_frame and
 * write_frame on a ByteStream backed by a MemoryPeer, which can shorten transfers, run full or
 * return errors on demand. The last ones use a connected pair of loopback sockets, where partial
 * transfers, closing and deadlines are real. Reading is also checked for how many bytes it
 * consumes, since frames may follow each other on one stream.
 */
#include "common/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "common/spool.h"
#include "platform/sockets.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using common::ByteStream;

// Builds the string value by value, so zero bytes are kept; a plain literal would be cut at the
// first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

/// The far end of an in-memory stream: what it will hand out, what it received, and how much it
/// moves per call (to force short reads and writes).
struct MemoryPeer {
    std::string input;
    // Tests also read this afterwards as the number of bytes consumed.
    std::size_t read_pos = 0;
    std::string output;
    // The largest size_t means no limit per call.
    std::size_t chunk = std::numeric_limits<std::size_t>::max();
    std::size_t accept_limit = std::numeric_limits<std::size_t>::max();  // total bytes taken before 0
    // When set, each write fails with this before any byte is taken.
    std::optional<Error> write_failure;
    std::optional<Error> flush_failure;
};

// The three callbacks hold a reference to the peer, so it must outlive the stream and must not be
// moved meanwhile.
ByteStream memory_stream(MemoryPeer& peer) {
    return ByteStream{
        [&peer](std::span<char> buffer) -> std::expected<std::size_t, Error> {
            // Once the input is used up this is 0, which stands for the end of the stream and
            // which read_frame reports as kUnexpectedEof. The subtraction cannot wrap, because
            // read_pos grows only by what was left.
            const std::size_t n = std::min({buffer.size(), peer.chunk, peer.input.size() - peer.read_pos});
            std::copy_n(peer.input.data() + peer.read_pos, n, buffer.data());
            peer.read_pos += n;
            return n;
        },
        [&peer](std::string_view data) -> std::expected<std::size_t, Error> {
            if (peer.write_failure) return std::unexpected(*peer.write_failure);
            // Output never grows past accept_limit, so this cannot wrap. With no room left the
            // write succeeds with 0 bytes, which write_frame must treat as a failure and not retry
            // forever.
            const std::size_t room = peer.accept_limit - peer.output.size();
            const std::size_t n = std::min({data.size(), peer.chunk, room});
            peer.output.append(data.substr(0, n));
            return n;
        },
        [&peer]() -> std::expected<void, Error> {
            if (peer.flush_failure) return std::unexpected(*peer.flush_failure);
            return {};
        },
    };
}

struct ReadCase {
    const char* name;
    std::string input;
    std::size_t chunk;
    std::optional<std::string> text;  // the frame's text, or none for a failure
    int error_code;                   // when it fails
    std::string error_message;        // when it fails; empty: not checked
    // Counts the length bytes too: a complete frame consumes 4 plus its text.
    std::size_t consumed;
};

TEST(ReadFrame, Table) {
    const std::size_t all = std::numeric_limits<std::size_t>::max();
    const std::string reply = "__REPLY_TO__:a\nhi\n";
    // The reply text is 18 bytes: 15 for the sender line with its line feed and 3 for the body.
    // Length bytes 1, 0, 0, 1 mean 16777217, one above the limit, and only those 4 bytes are
    // consumed, so an oversized frame is refused before its payload is read. Bad UTF-8 is found
    // after the payload: FF FE consumes 6 bytes, and the encoded surrogate, U+D800, consumes 7.
    const ReadCase cases[] = {
        {"empty frame", bytes({0, 0, 0, 0}), all, "", 0, "", 4},
        {"big-endian length", bytes({0, 0, 1, 0}) + std::string(256, 'q'), all, std::string(256, 'q'), 0, "", 260},
        {"length read in pieces", bytes({0, 0, 0, 18}) + reply, 1, reply, 0, "", 22},
        {"trailing line feed kept", bytes({0, 0, 0, 3}) + "hi\n", all, "hi\n", 0, "", 7},
        {"next frame left unread", bytes({0, 0, 0, 1}) + "a" + bytes({0, 0, 0, 1}) + "b", all, "a", 0, "", 5},
        {"one above the limit", bytes({1, 0, 0, 1}) + "xx", all, std::nullopt, common::kInvalidData,
         "Message too large: 16777217 bytes", 4},
        {"largest length", bytes({0xFF, 0xFF, 0xFF, 0xFF}), all, std::nullopt, common::kInvalidData,
         "Message too large: 4294967295 bytes", 4},
        {"payload FF FE", bytes({0, 0, 0, 2, 0xFF, 0xFE}), all, std::nullopt, common::kInvalidData, "", 6},
        {"encoded surrogate", bytes({0, 0, 0, 3, 0xED, 0xA0, 0x80}), all, std::nullopt, common::kInvalidData, "", 7},
        {"two bytes then close", bytes({0, 0}), all, std::nullopt, common::kUnexpectedEof, "", 2},
        {"payload cut short", bytes({0, 0, 0, 5}) + "abc", all, std::nullopt, common::kUnexpectedEof, "", 7},
        {"nothing at all", "", all, std::nullopt, common::kUnexpectedEof, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPeer peer{.input = c.input, .chunk = c.chunk};
        ByteStream stream = memory_stream(peer);
        const auto got = common::read_frame(stream);
        if (c.text) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code, c.error_code);
            if (!c.error_message.empty()) EXPECT_EQ(got.error().message, c.error_message);
        }
        // Reading too far would swallow the start of the next frame, as in the case with two
        // frames, where 5 of 10 bytes may go.
        EXPECT_EQ(peer.read_pos, c.consumed);
    }
}

// A frame without text has neither a sender line nor a final line feed to remove, and splitting it
// must still work.
TEST(ReadFrame, EmptyFrameSplitsIntoEmptySenderAndBody) {
    MemoryPeer peer{.input = bytes({0, 0, 0, 0})};
    ByteStream stream = memory_stream(peer);
    const auto text = common::read_frame(stream);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(common::split_delivery_text(*text), (std::pair<std::string, std::string>{"", ""}));
}

TEST(ReadFrame, PayloadOfExactlyTheLimitIsRead) {
    // The limit is inclusive: length bytes 1, 0, 0, 0 mean 16777216. The different last byte shows
    // that the end of the payload arrives too.
    std::string payload(common::kMaxFrameBytes, 'z');
    payload.back() = '\n';
    MemoryPeer peer{.input = bytes({1, 0, 0, 0}) + payload};
    ByteStream stream = memory_stream(peer);
    const auto text = common::read_frame(stream);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(text->size(), 16'777'216u);
    // EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(*text == payload);
}

TEST(WriteFrame, PutsExactlyTheFrameOnTheWire) {
    // A line feed is added even to a body that ends with one, so the two-byte letter plus line
    // feed becomes 4 bytes. An empty sender gets no reply line at all.
    const struct {
        const char* sender;
        const char* body;
        std::string wire;
    } cases[] = {
        {"", "x", bytes({0, 0, 0, 2, 0x78, 0x0A})},
        {"", "hi", bytes({0, 0, 0, 3, 0x68, 0x69, 0x0A})},
        {"a", "hi", bytes({0, 0, 0, 0x12}) + "__REPLY_TO__:a\nhi\n"},
        {"", "", bytes({0, 0, 0, 1, 0x0A})},
        {"b", "", bytes({0, 0, 0, 0x10}) + "__REPLY_TO__:b\n\n"},
        {"", "\xC3\xA9\n", bytes({0, 0, 0, 4, 0xC3, 0xA9, 0x0A, 0x0A})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + "|" + c.body);
        // Chunks of 1 and 3 split the length as well as the text, so the writer has to resume at
        // the right byte in both.
        for (const std::size_t chunk : {std::numeric_limits<std::size_t>::max(), std::size_t{1}, std::size_t{3}}) {
            MemoryPeer peer{.chunk = chunk};
            ByteStream stream = memory_stream(peer);
            ASSERT_TRUE(common::write_frame(stream, c.sender, c.body).has_value());
            EXPECT_EQ(peer.output, c.wire);
        }
        // The computed size covers the text alone, hence the 4 length bytes are taken off.
        EXPECT_EQ(common::wire_text_size(c.sender, c.body), c.wire.size() - 4);
    }
}

TEST(WriteFrame, FailuresAreReturnedAndStopTheFrame) {
    const Error broken{32, "Broken pipe (os error 32)"};
    {
        SCOPED_TRACE("stream takes nothing");
        MemoryPeer peer{.accept_limit = 0};
        ByteStream stream = memory_stream(peer);
        const auto done = common::write_frame(stream, "", "x");
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().code, common::kWriteZero);
        EXPECT_EQ(done.error().message, "failed to write whole buffer");
    }
    {
        SCOPED_TRACE("stream fills up after the length");
        // The text is hello plus a line feed, so the length is 6. Of the 6 bytes accepted, 4 go to
        // the length and 2 to the text, which leaves he.
        MemoryPeer peer{.accept_limit = 6};
        ByteStream stream = memory_stream(peer);
        const auto done = common::write_frame(stream, "", "hello");
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message, "failed to write whole buffer");
        EXPECT_EQ(peer.output, bytes({0, 0, 0, 6}) + "he");
    }
    {
        SCOPED_TRACE("write error passes unchanged");
        MemoryPeer peer{.write_failure = broken};
        ByteStream stream = memory_stream(peer);
        const auto done = common::write_frame(stream, "a", "b");
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().code, broken.code);
        EXPECT_EQ(done.error().message, broken.message);
    }
    {
        SCOPED_TRACE("flush error");
        // The peer takes all the bytes here, yet the frame counts as failed, because success also
        // requires the flush.
        MemoryPeer peer{.flush_failure = broken};
        ByteStream stream = memory_stream(peer);
        const auto done = common::write_frame(stream, "a", "b");
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message, broken.message);
    }
}

// Cut to 32 bits, 0x100000005 would announce a text of 5 bytes and the reader would take the rest
// for further frames. The bound here is the width of the length field, not the lower limit that
// read_frame applies.
TEST(WriteFrame, TextsBeyondThirtyTwoBitsAreRefusedNotCut) {
    EXPECT_EQ(common::frame_length(0), 0u);
    EXPECT_EQ(common::frame_length(0xFFFF'FFFFull), 0xFFFF'FFFFu);
    EXPECT_EQ(common::frame_length(0x1'0000'0000ull), std::nullopt);
    EXPECT_EQ(common::frame_length(0x1'0000'0005ull), std::nullopt);
}

/// A connected pair of real loopback sockets.
struct SocketPair {
    platform::Socket client;
    platform::Socket server;
};

// One thread is enough, because the system completes the connection from the listener's backlog
// before accept is called. The checks are EXPECT, since ASSERT cannot be used in a function that
// returns a value.
SocketPair connected_pair() {
    auto listener = platform::listen_loopback(4);
    EXPECT_TRUE(listener.has_value());
    const auto port = platform::local_port(*listener);
    const auto address = platform::parse_socket_address("127.0.0.1:" + std::to_string(*port));
    auto client = platform::connect_with_timeout(*address, 5s);
    EXPECT_TRUE(client.has_value()) << client.error().message;
    // Waiting with a limit first keeps the accept from blocking when no connection arrives.
    EXPECT_TRUE(platform::poll_readable(*listener, 5000));
    auto server = platform::accept_connection(*listener);
    EXPECT_TRUE(server.has_value()) << server.error().message;
    return {std::move(*client), std::move(*server)};
}

TEST(FrameOverSockets, LargestFrameCrossesALoopbackConnectionWhole) {
    // Far more than a socket buffer: the writer must carry on through short writes.
    SocketPair pair = connected_pair();
    // The sender line and the final line feed take 16 bytes, so a body of 16777200 brings the text
    // to exactly the limit.
    const std::string body(common::kMaxFrameBytes - std::string_view("__REPLY_TO__:s\n\n").size(), 'm');
    std::expected<void, Error> written;
    // Writing needs its own thread: on a single one the write would fill the socket buffers while
    // nobody reads.
    std::thread writer([&] {
        ByteStream stream = common::socket_stream(pair.client, std::chrono::steady_clock::now() + 60s);
        written = common::write_frame(stream, "s", body);
    });
    ByteStream stream = common::socket_stream(pair.server, std::chrono::steady_clock::now() + 60s);
    const auto text = common::read_frame(stream);
    if (!text) platform::close_socket(pair.server);  // lets a writer stuck on a full buffer fail
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program. Only after the join may written be read.
    writer.join();
    ASSERT_TRUE(text.has_value()) << text.error().message;
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(text->size(), common::kMaxFrameBytes);
    EXPECT_TRUE(*text == common::wire_text("s", body));
}

TEST(FrameOverSockets, PeerClosingAfterTwoBytesFailsTheRead) {
    SocketPair pair = connected_pair();
    // Two bytes are half of the length, so the close falls inside it.
    ASSERT_EQ(platform::write_some(pair.client, bytes({0, 0}), platform::kNoDeadline), 2u);
    platform::close_socket(pair.client);
    ByteStream stream = common::socket_stream(pair.server, std::chrono::steady_clock::now() + 10s);
    const auto text = common::read_frame(stream);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, common::kUnexpectedEof);
}

TEST(FrameOverSockets, StalledPeerFailsTheReadAtTheDeadline) {
    SocketPair pair = connected_pair();
    // The length announces 9 bytes but one follows, and the client stays open. The reader
    // therefore sees no end of stream, and only the deadline can stop it.
    ASSERT_EQ(platform::write_some(pair.client, bytes({0, 0, 0, 9, 'a'}), platform::kNoDeadline), 5u);
    const auto start = std::chrono::steady_clock::now();
    ByteStream stream = common::socket_stream(pair.server, start + 300ms);
    const auto text = common::read_frame(stream);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(text.has_value());
    // The lower bound lies a little under the 300 ms deadline to allow for timer rounding; it
    // shows that the read really waited.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
}

}  // namespace
}  // namespace vyr
