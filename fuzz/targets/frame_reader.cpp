// The frame reader fed from a byte stream that a peer controls: any length prefix, truncation at
// any point, short reads, a failing socket, invalid UTF-8, and sizes at and around the limit.
//
// Input: a flags byte (bit 0: the peer sends a large payload; bits 1-7: the most bytes one read
// hands out, 0 for no limit), a byte choosing where the socket fails (0: never), then the bytes the
// peer sends. In the large form those are the 4 length bytes, 4 bytes giving how many payload bytes
// the peer really sends (up to a little beyond the limit), and two texts, NUL between them, that
// open and close the payload; ASCII fills the middle, so sizes at and around the limit stay cheap.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "common/protocol.h"

namespace {

using vyr::Error;
using vyr::fuzz::Input;

constexpr int kSocketFailure = 104;
constexpr std::size_t kNeverFails = static_cast<std::size_t>(-1);
constexpr char kFiller = 'a';

/// What the peer sends: head, then `fill` filler bytes, then tail; it fails at fail_at if set.
struct Peer {
    std::string head;
    std::size_t fill = 0;
    std::string tail;
    std::size_t chunk = 0;
    std::size_t fail_at = kNeverFails;
    std::size_t position = 0;

    std::size_t size() const { return head.size() + fill + tail.size(); }

    void copy(std::size_t from, char* out, std::size_t n) const {
        while (n > 0) {
            std::size_t step;
            if (from < head.size()) {
                step = std::min(n, head.size() - from);
                std::memcpy(out, head.data() + from, step);
            } else if (from < head.size() + fill) {
                step = std::min(n, head.size() + fill - from);
                std::memset(out, kFiller, step);
            } else {
                step = n;
                std::memcpy(out, tail.data() + (from - head.size() - fill), step);
            }
            from += step, out += step, n -= step;
        }
    }

    std::string bytes(std::size_t from, std::size_t n) const {
        std::string out(n, '\0');
        copy(from, out.data(), n);
        return out;
    }
};

vyr::common::ByteStream stream_of(Peer& peer) {
    return vyr::common::ByteStream{
        [&peer](std::span<char> buffer) -> std::expected<std::size_t, Error> {
            if (peer.position == peer.fail_at) return std::unexpected(Error{kSocketFailure, "connection reset"});
            std::size_t n = std::min(buffer.size(), peer.size() - peer.position);
            if (peer.chunk != 0) n = std::min(n, peer.chunk);
            if (peer.fail_at != kNeverFails) n = std::min(n, peer.fail_at - peer.position);
            peer.copy(peer.position, buffer.data(), n);
            peer.position += n;
            return n;
        },
        [](std::string_view bytes) -> std::expected<std::size_t, Error> { return bytes.size(); },
        []() -> std::expected<void, Error> { return {}; },
    };
}

std::uint32_t big_endian(std::string_view four) {
    std::uint32_t n = 0;
    for (const char c : four) n = n << 8 | static_cast<unsigned char>(c);
    return n;
}

// The payload is valid UTF-8 when its opening and closing texts are: an ASCII byte never
// continues a sequence, so none can run across the filler.
bool payload_valid(const Peer& peer, std::size_t length) {
    const std::size_t head = peer.head.size() - 4;
    if (peer.fill == 0 || length <= head + peer.fill) {
        return vyr::fuzz::reference_valid_utf8(peer.bytes(4, std::min(length, head + (peer.fill == 0 ? length : 0))));
    }
    return vyr::fuzz::reference_valid_utf8(peer.bytes(4, head)) &&
           vyr::fuzz::reference_valid_utf8(peer.bytes(4 + head + peer.fill, length - head - peer.fill));
}

bool payload_equal(const Peer& peer, const std::string& got) {
    static const std::string filler(vyr::common::kMaxFrameBytes + 64, kFiller);
    const std::size_t head = std::min(got.size(), peer.head.size() - 4);
    if (got.compare(0, head, peer.head, 4, head) != 0) return false;
    const std::size_t fill = std::min(got.size() - head, peer.fill);
    if (std::memcmp(got.data() + head, filler.data(), fill) != 0) return false;
    const std::size_t tail = got.size() - head - fill;
    return got.compare(head + fill, tail, peer.tail, 0, tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::uint8_t flags = input.byte();
    const std::uint8_t fail = input.byte();
    Peer peer;
    peer.chunk = flags >> 1;
    if (flags & 1) {
        for (int i = 0; i < 4; ++i) peer.head += static_cast<char>(input.byte());
        std::string sent;
        for (int i = 0; i < 4; ++i) sent += static_cast<char>(input.byte());
        peer.head += input.field();
        peer.tail = std::string(input.rest());
        const std::size_t payload = big_endian(sent) % (vyr::common::kMaxFrameBytes + 16);
        const std::size_t given = peer.head.size() - 4 + peer.tail.size();
        peer.fill = payload > given ? payload - given : 0;
    } else {
        peer.head = std::string(input.rest());
        if (fail != 0) peer.fail_at = fail - 1u;
    }

    auto stream = stream_of(peer);
    const auto got = vyr::common::read_frame(stream);

    // The outcome the framing rules give for this peer.
    const std::size_t stop = std::min(peer.fail_at, peer.size());
    const int cut_short = peer.fail_at <= peer.size() ? kSocketFailure : vyr::common::kUnexpectedEof;
    if (stop < 4) {
        VYR_REQUIRE(!got && got.error().code == cut_short);
        return 0;
    }
    const std::uint32_t length = big_endian(peer.bytes(0, 4));
    if (length > vyr::common::kMaxFrameBytes) {
        VYR_REQUIRE(!got && got.error().code == vyr::common::kInvalidData);
        VYR_REQUIRE(got.error().message == "Message too large: " + std::to_string(length) + " bytes");
        VYR_REQUIRE(peer.position == 4);  // the payload is never read
        return 0;
    }
    if (stop < 4 + static_cast<std::size_t>(length)) {
        VYR_REQUIRE(!got && got.error().code == cut_short);
        return 0;
    }
    VYR_REQUIRE(peer.position == 4 + static_cast<std::size_t>(length));  // nothing of a next frame taken
    if (!payload_valid(peer, length)) {
        VYR_REQUIRE(!got && got.error().code == vyr::common::kInvalidData);
        return 0;
    }
    VYR_REQUIRE(got && got->size() == length && payload_equal(peer, *got));
    return 0;
}
