/*
 * Converts between UTF-8 and UTF-16 one scalar value at a time, with no shared state. Everything
 * that reads UTF-8 goes through decode_utf8, whose 0 means ill-formed; the validator stops there,
 * while the lossy readers put in U+FFFD and move on one byte. Both UTF-16 readers share one loop
 * that differs only in how it treats an unpaired surrogate.
 */
#include "platform/unicode.h"

#include <cstdint>

namespace vyr::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Converts UTF-16, replacing or refusing unpaired surrogates.
bool convert_utf16(std::u16string_view in, std::string& out, bool lossy) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A strict caller is left with the text converted before the bad unit in out.
            if (!lossy) return false;
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return true;
}

}  // namespace

// The caller must keep pos below bytes.size(), since the first byte is read before any length
// check. On a 0 result cp may already hold a partial value.
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
    const std::size_t left = bytes.size() - pos;
    const unsigned char c0 = b(0);
    if (c0 < 0x80) { cp = c0; return 1; }
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; cp = c0 & 0x1F; min = 0x80; }
    else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; cp = c0 & 0x0F; min = 0x800; }
    else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; cp = c0 & 0x07; min = 0x10000; }
    else return 0;
    if (left < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // The lead byte alone does not rule these out: ED A0 80 decodes to the surrogate 0xD800, and
    // F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t cp = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t len = decode_utf8(bytes, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t len = decode_utf8(bytes, pos, cp);
        if (len == 0) {
            append_utf8(out, kReplacement);
            // Only one byte is skipped, so a cut-off E6 97 becomes two U+FFFD and a good character
            // right after a bad byte survives.
            ++pos;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

bool utf16_to_utf8(std::u16string_view in, std::string& out) { return convert_utf16(in, out, false); }

std::string lossy_utf16_to_utf8(std::u16string_view in) {
    std::string out;
    convert_utf16(in, out, true);
    return out;
}

std::u16string utf8_to_utf16(std::string_view in) {
    std::u16string out;
    // Enough for any input: one to three bytes give one unit, four bytes give two.
    out.reserve(in.size());
    char32_t cp = 0;
    for (std::size_t pos = 0; pos < in.size();) {
        std::size_t len = decode_utf8(in, pos, cp);
        if (len == 0) {
            cp = kReplacement;
            len = 1;
        }
        pos += len;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

}  // namespace vyr::platform
