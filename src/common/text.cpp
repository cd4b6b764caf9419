/*
 * Trims white space from UTF-8 text, lowercases it, and compares strings with ASCII case ignored.
 * Trimming and lowercasing both go through decode_at, which turns a byte position into a Unit and
 * treats a malformed byte as a unit of its own. Trimming decodes as it walks and returns a view
 * into the caller's text, so that text must outlive the result. Lowercasing decodes everything
 * first, because the form of a capital sigma depends on the units on both sides of it, and then
 * maps each unit into a new string. The ASCII comparison works on raw bytes and decodes nothing.
 */
#include "common/text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/unicode.h"

namespace vyr::common {
namespace {

// One decoded unit: a code point, or a single byte that is not well-formed UTF-8 (kept as is).
struct Unit {
    char32_t cp = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool valid = false;
};

Unit decode_at(std::string_view text, std::size_t pos) {
    char32_t cp = 0;
    const std::size_t length = platform::decode_utf8(text, pos, cp);
    // The cast stops a byte of 0x80 or above from being sign-extended, so 0xFF becomes 255. A
    // length of 1 instead of 0 keeps the loops that advance by length moving.
    if (length == 0) return Unit{static_cast<unsigned char>(text[pos]), pos, 1, false};
    return Unit{cp, pos, length, true};
}

std::vector<Unit> decode_all(std::string_view text) {
    std::vector<Unit> units;
    for (std::size_t pos = 0; pos < text.size();) {
        units.push_back(decode_at(text, pos));
        pos += units.back().length;
    }
    return units;
}

bool in(char32_t cp, char32_t first, char32_t last) { return cp >= first && cp <= last; }

// Blocks where upper and lower case alternate: the upper form is at even (or odd) code points.
char32_t alternating(char32_t cp, bool upper_is_even) {
    // With upper_is_even true, 0x0100 becomes 0x0101 and 0x0101 stays. With it false, 0x0139
    // becomes 0x013A. The caller must pass only ranges where the pairs are unbroken, as parity is
    // the whole test.
    return ((cp % 2 == 0) == upper_is_even) ? cp + 1 : cp;
}

// The one-to-one lowercase mapping; code points without one map to themselves.
char32_t simple_lowercase(char32_t cp) {
    if (in(cp, 'A', 'Z')) return cp + 32;
    if (cp < 0x80) return cp;
    // Latin-1, Latin Extended-A and -B.
    if (in(cp, 0x00C0, 0x00DE) && cp != 0x00D7) return cp + 32;
    // 0x0130 is left out because its lowercase is two code points, which to_lowercase writes
    // itself; 0x0131 is already lowercase.
    if (in(cp, 0x0100, 0x012F) || in(cp, 0x0132, 0x0137) || in(cp, 0x014A, 0x0177)) return alternating(cp, true);
    if (in(cp, 0x0139, 0x0148) || in(cp, 0x0179, 0x017E)) return alternating(cp, false);
    // This capital's partner lies back in Latin-1, and it shifts the parity of the pairs after it,
    // hence the two ranges above.
    if (cp == 0x0178) return 0x00FF;
    // These capitals have partners at irregular distances, so no offset or parity rule covers
    // them.
    switch (cp) {
        case 0x0181: return 0x0253;
        case 0x0186: return 0x0254;
        case 0x0189: return 0x0256;
        case 0x018A: return 0x0257;
        case 0x018E: return 0x01DD;
        case 0x018F: return 0x0259;
        case 0x0190: return 0x025B;
        case 0x0193: return 0x0260;
        case 0x0194: return 0x0263;
        case 0x0196: return 0x0269;
        case 0x0197: return 0x0268;
        case 0x019C: return 0x026F;
        case 0x019D: return 0x0272;
        case 0x019F: return 0x0275;
        case 0x01A9: return 0x0283;
        case 0x01AE: return 0x0288;
        case 0x01B1: return 0x028A;
        case 0x01B2: return 0x028B;
        case 0x01B7: return 0x0292;
        // The capital and the titlecase form of a digraph share one lowercase letter, here and in
        // the three similar cases below.
        case 0x01C4: case 0x01C5: return 0x01C6;
        case 0x01C7: case 0x01C8: return 0x01C9;
        case 0x01CA: case 0x01CB: return 0x01CC;
        case 0x01F1: case 0x01F2: return 0x01F3;
        case 0x01F4: return 0x01F5;
        case 0x01F6: return 0x0195;
        case 0x01F7: return 0x01BF;
        default: break;
    }
    if (in(cp, 0x0182, 0x0185) || in(cp, 0x01A0, 0x01A5) || in(cp, 0x01DE, 0x01EF) || in(cp, 0x01F8, 0x021F) ||
        in(cp, 0x0222, 0x0233) || in(cp, 0x0246, 0x024F)) {
        return alternating(cp, true);
    }
    if (in(cp, 0x01CD, 0x01DC)) return alternating(cp, false);
    // Greek and Coptic.
    if (cp == 0x0386) return 0x03AC;
    // 0x0388 + 37 is 0x03AD.
    if (in(cp, 0x0388, 0x038A)) return cp + 37;
    if (cp == 0x038C) return 0x03CC;
    if (cp == 0x038E || cp == 0x038F) return cp + 63;
    // 0x03A2 is skipped because no letter is assigned there. Capital sigma, 0x03A3, maps to 0x03C3
    // here, which lets is_cased count it as a letter; to_lowercase chooses its form before it
    // would get this far.
    if (in(cp, 0x0391, 0x03A1) || in(cp, 0x03A3, 0x03AB)) return cp + 32;
    if (cp == 0x03CF) return 0x03D7;
    if (in(cp, 0x03D8, 0x03EF)) return alternating(cp, true);
    if (cp == 0x03F4) return 0x03B8;
    if (cp == 0x03F7 || cp == 0x03FA) return cp + 1;
    if (cp == 0x03F9) return 0x03F2;
    if (in(cp, 0x03FD, 0x03FF)) return cp - 130;
    // Cyrillic and its supplement.
    if (in(cp, 0x0400, 0x040F)) return cp + 80;
    if (in(cp, 0x0410, 0x042F)) return cp + 32;
    if (in(cp, 0x0460, 0x0481) || in(cp, 0x048A, 0x04BF) || in(cp, 0x04D0, 0x052F)) return alternating(cp, true);
    if (cp == 0x04C0) return 0x04CF;
    // 0x04C0 pairs with 0x04CF at the far end of this run, so the capitals in between sit at odd
    // code points.
    if (in(cp, 0x04C1, 0x04CE)) return alternating(cp, false);
    // Armenian.
    if (in(cp, 0x0531, 0x0556)) return cp + 48;
    // Latin Extended Additional and Greek Extended capitals that map one to one.
    if (cp == 0x1E9E) return 0x00DF;
    if (in(cp, 0x1E00, 0x1E95) || in(cp, 0x1EA0, 0x1EFF)) return alternating(cp, true);
    // Letter-like symbols, Roman numerals, circled and fullwidth letters.
    if (cp == 0x2126) return 0x03C9;
    if (cp == 0x212A) return 'k';
    if (cp == 0x212B) return 0x00E5;
    if (in(cp, 0x2160, 0x216F)) return cp + 16;
    if (in(cp, 0x24B6, 0x24CF)) return cp + 26;
    if (in(cp, 0xFF21, 0xFF3A)) return cp + 32;
    return cp;
}

// Letters that have case, as far as the scripts above go; used for the final-sigma rule.
bool is_cased(char32_t cp) {
    // A code point that changes when lowercased is a capital or titlecase letter; the ranges below
    // add letters that map to themselves, such as 'a'.
    if (simple_lowercase(cp) != cp) return true;
    return in(cp, 'a', 'z') || cp == 0x00AA || cp == 0x00B5 || cp == 0x00BA ||
           (in(cp, 0x00DF, 0x00FF) && cp != 0x00F7) || in(cp, 0x0100, 0x02AF) ||
           (in(cp, 0x0370, 0x03FF) && cp != 0x0375 && cp != 0x037E && cp != 0x0384 && cp != 0x0385 &&
            cp != 0x0387) ||
           in(cp, 0x0400, 0x0481) || in(cp, 0x048A, 0x052F) || in(cp, 0x0561, 0x0587) || in(cp, 0x1E00, 0x1FFF) ||
           in(cp, 0x2170, 0x217F) || in(cp, 0x24D0, 0x24E9) || in(cp, 0xFF41, 0xFF5A);
}

// Marks that may stand inside or beside a word without ending it, such as apostrophes, full stops
// and combining accents. is_final_sigma looks straight through them.
bool is_case_ignorable(char32_t cp) {
    return in(cp, 0x0300, 0x036F) || in(cp, 0x0483, 0x0489) || cp == '\'' || cp == '.' || cp == ':' || cp == '^' ||
           cp == '`' || cp == 0x00A8 || cp == 0x00AD || cp == 0x00AF || cp == 0x00B4 || cp == 0x00B7 ||
           cp == 0x00B8 || cp == 0x2018 || cp == 0x2019 || cp == 0x2024 || cp == 0x2027;
}

// A capital sigma at the end of a word becomes the final form.
bool is_final_sigma(const std::vector<Unit>& units, std::size_t at) {
    bool cased_before = false;
    // The test decrements after comparing, so the first unit looked at is at - 1 and the unsigned
    // index does not wrap when at is 0. The nearest unit that is not ignorable decides; a
    // malformed byte counts as no letter.
    for (std::size_t i = at; i-- > 0;) {
        if (units[i].valid && is_case_ignorable(units[i].cp)) continue;
        cased_before = units[i].valid && is_cased(units[i].cp);
        break;
    }
    // A sigma with no letter before it, such as one standing alone, keeps the ordinary form.
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < units.size(); ++i) {
        if (units[i].valid && is_case_ignorable(units[i].cp)) continue;
        return !(units[i].valid && is_cased(units[i].cp));
    }
    // Only ignorable units, or none, follow. In "ΟΔΟΣ." the full stop is skipped, the end is
    // reached and the sigma is final.
    return true;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return in(cp, 0x0009, 0x000D) || cp == 0x0020 || cp == 0x0085 || cp == 0x00A0 || cp == 0x1680 ||
           in(cp, 0x2000, 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Unit unit = decode_at(text, pos);
        if (!unit.valid || !is_white_space(unit.cp)) break;
        pos += unit.length;
    }
    return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_start_white_space(text);
    // One past the last unit that is not white space. For "a b " it goes 1, 1, 3, 3, so the inner
    // space stays and the last one is cut. Text of white space alone is already empty here and
    // gives an empty view.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Unit unit = decode_at(text, pos);
        pos += unit.length;
        if (!unit.valid || !is_white_space(unit.cp)) end = pos;
    }
    return text.substr(0, end);
}

std::string to_lowercase(std::string_view text) {
    const std::vector<Unit> units = decode_all(text);
    std::string out;
    // A first guess, not a limit: 0x0130 grows from two bytes to three, while 0x212A shrinks from
    // three to one.
    out.reserve(text.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        if (!unit.valid) {
            out += text.substr(unit.offset, unit.length);
        } else if (unit.cp == 0x0130) {
            platform::append_utf8(out, 'i');
            platform::append_utf8(out, 0x0307);
        } else if (unit.cp == 0x03A3) {
            platform::append_utf8(out, is_final_sigma(units, i) ? 0x03C2 : 0x03C3);
        } else {
            platform::append_utf8(out, simple_lowercase(unit.cp));
        }
    }
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Plain arithmetic keeps the result independent of the locale and leaves bytes above 0x7F
    // alone.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace vyr::common
