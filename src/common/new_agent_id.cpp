#include "common/new_agent_id.h"

#include <algorithm>

#include "platform/unicode.h"

namespace vyr::common {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters beyond ASCII that are no letter or digit of any script: spaces, punctuation,
// symbols, arrows, box drawing, emoji, private use. Ranges of whole blocks where a block holds
// nothing else; without a character database this is the part that matters for file names and
// for splitting a listing into words.
struct Range {
    char32_t first;
    char32_t last;
};
constexpr Range kNotLetters[] = {
    {0x00A0, 0x00A9}, {0x00AB, 0x00B1}, {0x00B4, 0x00B4}, {0x00B6, 0x00B8}, {0x00BB, 0x00BB},
    {0x00BF, 0x00BF}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7}, {0x02C2, 0x02C5}, {0x02D2, 0x02DF},
    {0x037E, 0x037E}, {0x0387, 0x0387}, {0x055A, 0x055F}, {0x0589, 0x058A}, {0x05BE, 0x05BE},
    {0x05C0, 0x05C0}, {0x05C3, 0x05C3}, {0x05C6, 0x05C6}, {0x05F3, 0x05F4}, {0x0600, 0x060F},
    {0x061B, 0x061F}, {0x066A, 0x066D}, {0x06D4, 0x06D4}, {0x0964, 0x0965}, {0x0970, 0x0970},
    {0x0E4F, 0x0E4F}, {0x0E5A, 0x0E5B}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x206F},
    {0x20A0, 0x20CF}, {0x2100, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004}, {0x3008, 0x3020},
    {0x3030, 0x3030}, {0x303D, 0x303F}, {0x30FB, 0x30FB}, {0xD800, 0xF8FF}, {0xFD3E, 0xFD3F},
    {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFEFF, 0xFEFF}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFFF}, {0x1F000, 0x1FBFF}, {0xE0000, 0x10FFFF},
};

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    }
    if (is_control(cp)) return false;
    for (const auto& range : kNotLetters) {
        if (cp >= range.first && cp <= range.last) return false;
    }
    return true;
}

// Marks that combine with the character before them, as a decomposed (NFD) spelling writes é or
// が: an id spelled so and the same id composed (NFC) would name two agents and two folders (macOS
// and some input methods hand out decomposed text). Without a character database a new id is held
// to the composed spelling by refusing these, which also refuses the rare mark that has no
// composed form.
constexpr Range kCombiningMarks[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
    {0xFE20, 0xFE2F}, {0x3099, 0x309A}, {0x1160, 0x11FF},
};

bool is_combining_mark(char32_t cp) {
    for (const auto& range : kCombiningMarks) {
        if (cp >= range.first && cp <= range.last) return true;
    }
    return false;
}

std::string code_point_name(char32_t cp) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (int shift = cp > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) hex += kDigits[(cp >> shift) & 0xF];
    return "U+" + hex;
}

// "it must not contain a space" reads better than a quoted blank.
std::string named_character(std::string_view bytes, char32_t cp) {
    if (cp == ' ') return "a space";
    if (cp == 0x00A0 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x3000) return "a space";
    return std::string(bytes);
}

}  // namespace

std::optional<std::string> new_agent_id_problem(std::string_view id) {
    if (id.size() > kNewAgentIdMaxBytes) {
        return "it is " + std::to_string(id.size()) + " bytes long; a new id may have at most " +
               std::to_string(kNewAgentIdMaxBytes);
    }
    if (id.starts_with('-') || id.starts_with('.')) return std::string("it must not start with ") + id.front();
    for (std::size_t pos = 0; pos < id.size();) {
        char32_t cp = 0;
        const std::size_t length = std::max<std::size_t>(1, platform::decode_utf8(id, pos, cp));
        if (is_combining_mark(cp)) {
            return "it is spelled with a combining mark (" + code_point_name(cp) +
                   "); a new id must be written in composed form (NFC), such as \u00e9 rather than e and U+0301";
        }
        if (!is_letter_or_digit(cp) && cp != '-' && cp != '_' && cp != '.') {
            return "a new id may hold only letters, digits, - _ and ., not " + named_character(id.substr(pos, length), cp);
        }
        pos += length;
    }
    return std::nullopt;
}

}  // namespace vyr::common
