/*
 * Parses the text form of a socket address strictly, and holds the move assignment and destructor
 * that give a Socket its single owner. parse_socket_address splits host from port, and brackets
 * alone decide whether the host goes to parse_ipv6 or parse_ipv4. The helpers may leave partial
 * output behind when they fail, so their buffers count only after a true result. Addresses are
 * stored in network byte order and the port in host order.
 */
#include <charconv>
#include <cstring>

#include "platform/sockets.h"

namespace vyr::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value from overflowing on long input: it never exceeds
        // 65535 * 10 + 9. Leading zeros and port 0 are accepted.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Dotted decimal with exactly four parts; a leading zero would read as octal elsewhere, so it is refused.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t len = 0;
        while (len < text.size() && is_digit(text[len])) ++len;
        // At most three digits means at most 999, so the conversion below cannot fail and only the
        // 255 limit is left to check.
        if (len == 0 || len > 3 || (len > 1 && text[0] == '0')) return false;
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + len, value);
        if (value > 255) return false;
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(len);
    }
    return text.empty();
}

std::optional<std::uint16_t> hex_group(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole part must be consumed: "1g" stops at the g and is refused, as is a zone suffix
    // such as "1%eth0".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Groups before and after "::" are collected apart; a dotted IPv4 tail counts as two groups.
bool parse_groups(std::string_view text, std::uint16_t* groups, int& count, bool allow_ipv4_tail) {
    count = 0;
    // Nothing on one side of "::" is valid and gives zero groups; an empty part between or after
    // single colons is refused by hex_group.
    if (text.empty()) return true;
    for (;;) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && allow_ipv4_tail && part.find('.') != std::string_view::npos) {
            std::uint8_t v4[4];
            // The tail fills two of the eight slots, so at most six groups may come before it.
            if (count > 6 || !parse_ipv4(part, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            return true;
        }
        const auto group = hex_group(part);
        if (!group || count == 8) return false;
        groups[count++] = *group;
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon + 1);
    }
}

bool parse_ipv6(std::string_view text, std::uint8_t* out) {
    std::uint16_t head[8] = {}, tail[8] = {};
    int head_count = 0, tail_count = 0;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(text, head, head_count, true) || head_count != 8) return false;
    } else {
        const std::string_view before = text.substr(0, gap);
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return false;
        // No dotted tail is allowed here, since an IPv4 part may only end the whole address.
        if (!parse_groups(before, head, head_count, false)) return false;
        if (!parse_groups(after, tail, tail_count, true)) return false;
        // The "::" has to stand for at least one zero group, so eight written groups beside it are
        // refused.
        if (head_count + tail_count > 7) return false;
    }
    std::uint16_t all[8] = {};
    for (int i = 0; i < head_count; ++i) all[i] = head[i];
    for (int i = 0; i < tail_count; ++i) all[8 - tail_count + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
    }
    return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress address;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The size test comes before the read of text[close + 1], which would otherwise run past
        // the end for "[::1]".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.v6 = true;
        if (!parse_ipv6(host, address.bytes)) return std::nullopt;
    } else {
        // An IPv6 address without brackets also gets here, and parse_ipv4 then refuses it:
        // "::1:80" splits into "::1" and "80".
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!parse_ipv4(host, address.bytes)) return std::nullopt;
    }
    const auto number = parse_port(port);
    if (!number) return std::nullopt;
    address.port = *number;
    return address;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Moving a socket onto itself must not close it. Otherwise the old socket is closed before its
    // handle is overwritten, and the source is set to -1 so that only one object closes the
    // handle.
    if (this != &other) {
        close_socket(*this);
        native = other.native;
        other.native = -1;
    }
    return *this;
}

Socket::~Socket() { close_socket(*this); }

}  // namespace vyr::platform
