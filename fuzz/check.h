#pragma once
// What every fuzz target shares: a property check that stops the run with the reason (libFuzzer
// then keeps the input), a reader that takes a target's fields out of the raw bytes, and a UTF-8
// validator written apart from the library's so the two can be checked against each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vyr::fuzz {

[[noreturn]] inline void property_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define VYR_REQUIRE(condition) \
    ((condition) ? (void)0 : ::vyr::fuzz::property_broken(#condition, __FILE__, __LINE__))

/// Takes fields off the front of the input; an exhausted input yields zeros and empty texts.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    /// The bytes up to the next NUL (which is dropped), or all that is left.
    std::string_view field() {
        const std::size_t end = rest_.find('\0');
        const std::string_view out = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return out;
    }

    std::string_view rest() {
        const std::string_view out = rest_;
        rest_ = {};
        return out;
    }

    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

/// The length of the well-formed UTF-8 sequence at s[i] and its code point in cp, or 0 when the
/// sequence there is ill-formed (Table 3-7 of the Unicode standard).
inline std::size_t reference_decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    const unsigned c = at(i);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (in(c, 0xC2, 0xDF)) need = 1, cp = c & 0x1F;
    else if (c == 0xE0) need = 2, lo = 0xA0, cp = c & 0x0F;
    else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) need = 2, cp = c & 0x0F;
    else if (c == 0xED) need = 2, hi = 0x9F, cp = c & 0x0F;
    else if (c == 0xF0) need = 3, lo = 0x90, cp = c & 0x07;
    else if (in(c, 0xF1, 0xF3)) need = 3, cp = c & 0x07;
    else if (c == 0xF4) need = 3, hi = 0x8F, cp = c & 0x07;
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned cc = at(i + k);
        if (k == 1 ? !in(cc, lo, hi) : !in(cc, 0x80, 0xBF)) return 0;
        cp = cp << 6 | (cc & 0x3F);
    }
    return need + 1;
}

inline bool reference_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = reference_decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

/// JSON nested deeper than this may be refused by the tool's readers as text that does not parse;
/// up to it, they must read it.
inline constexpr std::size_t kJsonNestingAllowance = 256;

/// The deepest nesting of arrays and objects in a JSON text, outside strings.
inline std::size_t json_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

inline bool may_refuse_as_too_deep(std::string_view text) { return json_depth(text) > kJsonNestingAllowance; }

/// The text as the JSON grammar reads it: nlohmann's parser would take a NUL byte for the end of
/// the text, where the grammar has no place for one.
template <class Json>
Json reference_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace vyr::fuzz
