#pragma once
// One message on one loopback connection: a 4-byte big-endian length, then that many bytes of
// UTF-8 wire text. Nothing is ever sent back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/sockets.h"

namespace vyr::common {

/// The largest payload a reader accepts (2^24 bytes).
inline constexpr std::uint32_t kMaxFrameBytes = 16'777'216;

/// Codes of framing failures that carry no OS code.
inline constexpr int kUnexpectedEof = -1;
inline constexpr int kInvalidData = -2;
inline constexpr int kWriteZero = -3;
inline constexpr int kInvalidInput = -4;

/// A connected byte stream as the framing sees it; its owner opens and closes it.
struct ByteStream {
    /// Reads at least one byte into the buffer and returns how many; 0 means the peer closed.
    std::function<std::expected<std::size_t, Error>(std::span<char>)> read_some;
    /// Takes a prefix of the bytes and returns its length; 0 means nothing was accepted.
    std::function<std::expected<std::size_t, Error>(std::string_view)> write_some;
    std::function<std::expected<void, Error>()> flush;
};

/// The socket as a stream whose every read and write gives up at the deadline.
ByteStream socket_stream(const platform::Socket& socket, platform::Deadline deadline);

/// "__REPLY_TO__:<sender>\n<body>\n", or "<body>\n" when the sender is empty.
std::string wire_text(std::string_view sender, std::string_view body);

/// The byte length of wire_text(sender, body), without building it.
std::size_t wire_text_size(std::string_view sender, std::string_view body);

/// The length field for a payload; none when the payload does not fit in 32 bits.
std::optional<std::uint32_t> frame_length(std::size_t payload_bytes);

/// The bytes of one frame: the length, then the wire text. Fails when the text does not fit in one.
std::expected<std::string, Error> frame_bytes(std::string_view sender, std::string_view body);

/// Writes one frame: the length, then the wire text, then a flush. The first failure is returned;
/// part of the frame may be on the wire by then.
std::expected<void, Error> write_frame(ByteStream& stream, std::string_view sender, std::string_view body);

/// Writes a frame already built by frame_bytes, then flushes; fails as write_frame does.
std::expected<void, Error> write_frame_bytes(ByteStream& stream, std::string_view frame);

/// Reads one frame and returns its wire text, trailing line feed included.
std::expected<std::string, Error> read_frame(ByteStream& stream);

/// The bytes the frame that begins `received` takes in all, as far as they are known yet: 4 until
/// the length has arrived, then 4 plus the length (4 again for a length above the limit).
std::size_t frame_bytes_wanted(std::string_view received);

/// The frame at the start of the bytes gathered so far: none while it is incomplete, else its wire
/// text or the error read_frame would give. An oversized length fails as soon as it has arrived.
std::optional<std::expected<std::string, Error>> decode_frame(std::string_view received);

}  // namespace vyr::common
