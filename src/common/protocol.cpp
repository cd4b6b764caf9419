/*
 * Turns a message into a length-prefixed frame and back. Writing builds the whole frame in memory,
 * then pushes it through a ByteStream and flushes. Reading has two forms under the same length and
 * UTF-8 checks: read_frame pulls from a stream until the frame is full, while frame_bytes_wanted
 * and decode_frame serve a caller that gathers the bytes itself. kMaxFrameBytes binds the reading
 * side; the writing side checks only that the length fits in 32 bits.
 */
#include "common/protocol.h"

#include <algorithm>

#include "common/spool.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

std::expected<void, Error> write_all(ByteStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = stream.write_some(bytes);
        if (!written) return std::unexpected(written.error());
        // Zero progress has to be an error, since the loop would otherwise spin on the same bytes
        // forever.
        if (*written == 0) return std::unexpected(Error{kWriteZero, "failed to write whole buffer"});
        // The stream's count is capped at what was offered, because remove_prefix past the end is
        // undefined.
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    return {};
}

std::expected<void, Error> read_exact(ByteStream& stream, std::span<char> buffer) {
    while (!buffer.empty()) {
        const auto got = stream.read_some(buffer);
        if (!got) return std::unexpected(got.error());
        // The peer closed before the buffer was full. An empty buffer skips the loop, so a payload
        // of length 0 succeeds without a read.
        if (*got == 0) return std::unexpected(Error{kUnexpectedEof, "failed to fill whole buffer"});
        buffer = buffer.subspan(std::min(*got, buffer.size()));
    }
    return {};
}

std::uint32_t decode_length(const char* header) {
    // Each byte goes through unsigned char first: where char is signed, 0x80 and above would widen
    // as a negative number and set the higher bits. The bytes 00 00 01 02 give 258.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
}

// The big-endian length header that decode_length reads.
void append_length(std::string& out, std::uint32_t length) {
    out += static_cast<char>(length >> 24);
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
}

// The reader refuses an oversized length before it allocates anything.
std::expected<void, Error> refuse_length(std::uint32_t length) {
    if (length > kMaxFrameBytes) {
        return std::unexpected(Error{kInvalidData, "Message too large: " + std::to_string(length) + " bytes"});
    }
    return {};
}

std::expected<void, Error> refuse_payload(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return std::unexpected(Error{kInvalidData, "stream did not contain valid UTF-8"});
    return {};
}

}  // namespace

ByteStream socket_stream(const platform::Socket& socket, platform::Deadline deadline) {
    // The socket is captured by reference and must outlive the stream. The deadline is one fixed
    // point shared by all calls, so a slow peer gains no time by sending in small pieces. Flush
    // has nothing to do, as no bytes are held back here.
    return ByteStream{
        [&socket, deadline](std::span<char> buffer) { return platform::read_some(socket, buffer, deadline); },
        [&socket, deadline](std::string_view bytes) { return platform::write_some(socket, bytes, deadline); },
        []() -> std::expected<void, Error> { return {}; },
    };
}

std::string wire_text(std::string_view sender, std::string_view body) {
    std::string text = delivery_text(sender, body);
    text += '\n';
    return text;
}

std::size_t wire_text_size(std::string_view sender, std::string_view body) {
    // This has to stay in step with the text wire_text builds. Sender "ann" and body "hi" give 13
    // + 3 + 1 for the reply line, then 2 + 1, so 20 bytes.
    const std::size_t reply_to = sender.empty() ? 0 : std::string_view("__REPLY_TO__:").size() + sender.size() + 1;
    return reply_to + body.size() + 1;
}

std::optional<std::uint32_t> frame_length(std::size_t payload_bytes) {
    // A cut length would make the reader take a prefix of the text as a whole, different message.
    if (payload_bytes > 0xFFFF'FFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(payload_bytes);
}

std::expected<std::string, Error> frame_bytes(std::string_view sender, std::string_view body) {
    const std::string text = wire_text(sender, body);
    const auto length = frame_length(text.size());
    if (!length) {
        return std::unexpected(Error{kInvalidInput, "message of " + std::to_string(text.size()) +
                                                        " bytes does not fit in one frame"});
    }
    std::string frame;
    frame.reserve(4 + text.size());
    append_length(frame, *length);
    frame += text;
    return frame;
}

std::expected<void, Error> write_frame(ByteStream& stream, std::string_view sender, std::string_view body) {
    // Header and text leave in one write: a 4-byte write on its own would make the text wait for
    // the peer's delayed acknowledgement (Nagle's rule) on stacks that hold small segments back.
    const auto frame = frame_bytes(sender, body);
    if (!frame) return std::unexpected(frame.error());
    return write_frame_bytes(stream, *frame);
}

std::expected<void, Error> write_frame_bytes(ByteStream& stream, std::string_view frame) {
    // A failed write returns at once, without a flush.
    if (auto done = write_all(stream, frame); !done) return done;
    return stream.flush();
}

std::expected<std::string, Error> read_frame(ByteStream& stream) {
    char header[4];
    if (auto done = read_exact(stream, header); !done) return std::unexpected(done.error());
    const std::uint32_t length = decode_length(header);
    if (auto refused = refuse_length(length); !refused) return std::unexpected(refused.error());
    // The buffer has exactly the announced size, so bytes of a following frame stay unread in the
    // stream.
    std::string text(length, '\0');
    if (auto done = read_exact(stream, text); !done) return std::unexpected(done.error());
    // UTF-8 is checked on the complete payload, because a single read may end in the middle of a
    // character.
    if (auto refused = refuse_payload(text); !refused) return std::unexpected(refused.error());
    return text;
}

std::size_t frame_bytes_wanted(std::string_view received) {
    if (received.size() < 4) return 4;
    const std::uint32_t length = decode_length(received.data());
    // A length of 5 asks for 9 bytes. For an oversized length the 4 bytes already present suffice,
    // so the caller need not wait for a payload that decode_frame refuses anyway.
    return length > kMaxFrameBytes ? 4 : 4 + std::size_t{length};
}

std::optional<std::expected<std::string, Error>> decode_frame(std::string_view received) {
    // None means that more bytes are needed, which is distinct from an error: that is final for
    // these bytes.
    if (received.size() < 4) return std::nullopt;
    const std::uint32_t length = decode_length(received.data());
    if (auto refused = refuse_length(length); !refused) return std::unexpected(refused.error());
    if (received.size() < 4 + std::size_t{length}) return std::nullopt;
    // Only this frame's payload is copied. Bytes after it are ignored, and frame_bytes_wanted
    // tells the caller where they begin.
    std::string text(received.substr(4, length));
    if (auto refused = refuse_payload(text); !refused) return std::unexpected(refused.error());
    return text;
}

}  // namespace vyr::common
