/*
 * Lays out cells as lines that align in a terminal, orders ids and words the times shown beside
 * them. Widths are counted in terminal columns, not bytes: text is decoded one code point at a
 * time and each is looked up in two range tables. Rendering uses that count twice, first to find
 * the widest cell of a column, then to pad the others up to it. The functions share no mutable
 * state, and those that deal in time take the current time as an argument.
 */
#include "table.h"

#include <algorithm>

#include "common/human_time.h"
#include "platform/unicode.h"

namespace vyr::kiv::cli {
namespace {

// Both ends belong to the range.
struct Range {
    char32_t first, last;
};

// East Asian Wide and Fullwidth blocks (and the emoji a terminal draws two columns wide).
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and zero-width characters, which take no column of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

bool in(const Range* begin, const Range* end, char32_t cp) {
    return std::any_of(begin, end, [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

std::size_t columns_of(char32_t cp) {
    if (in(std::begin(kZeroWidth), std::end(kZeroWidth), cp)) return 0;
    return in(std::begin(kWide), std::end(kWide), cp) ? 2 : 1;
}

}  // namespace

// Two ideographs such as U+65E5 and U+672C take six bytes but count as four columns.
std::size_t width_of(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8(text, pos, cp);
        // A byte that is no character still takes a column where a terminal shows a stand-in.
        width += length == 0 ? 1 : columns_of(cp);
        // Stepping one byte past an undecodable one keeps the loop moving and lets decoding resume
        // at the next byte.
        pos += length == 0 ? 1 : length;
    }
    return width;
}

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            const std::size_t a_start = i, b_start = j;
            while (i < a.size() && digit(a[i])) ++i;
            while (j < b.size() && digit(b[j])) ++j;
            std::string_view x = a.substr(a_start, i - a_start), y = b.substr(b_start, j - b_start);
            // Runs are compared as digit text, never converted to a number, so a run of any length
            // cannot overflow. A run of zeros alone becomes empty and sorts below every positive
            // number.
            const auto significant = [](std::string_view n) {
                const auto first = n.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : n.substr(first);
            };
            const auto sx = significant(x), sy = significant(y);
            // Without leading zeros, more digits means a larger number: for w2 and w10 the sizes
            // are 1 and 2, so w2 comes first. At equal sizes, text order is numeric order.
            if (sx.size() != sy.size()) return sx.size() < sy.size();
            if (sx != sy) return sx < sy;
            if (x.size() != y.size()) return x.size() < y.size();  // w01 before w1 keeps the order total
            continue;
        }
        // Compared as unsigned, so bytes of non-ASCII characters sort after ASCII whether or not
        // char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One id is a prefix of the other here, and the shorter goes first; equal ids give 0 < 0,
    // false, as a strict order for sorting requires.
    return a.size() - i < b.size() - j;
}

std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<Cell>>& rows,
                         bool colour) {
    std::vector<std::size_t> widths(header.size(), 0);
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = width_of(header[i]);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], width_of(row[i].text));
        }
    }
    const auto line_of = [&](const std::vector<Cell>& row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += paint(row[i].text, row[i].tint, colour);
            // Padding is measured on the plain text, so anything paint adds for colour does not
            // shift the columns. In a column 5 wide, a cell of width 3 gets 5 - 3 + 2 = 4 spaces.
            if (i + 1 < row.size()) line += std::string(widths[i] - width_of(row[i].text) + 2, ' ');
        }
        return line + "\n";
    };
    std::vector<Cell> heading;
    for (const auto& title : header) heading.push_back(Cell{title, Tint::bold});
    std::string out = line_of(heading);
    for (const auto& row : rows) out += line_of(row);
    return out;
}

std::string due_text(std::int64_t when, std::int64_t now) {
    // A hand-written epoch near the most negative second lies further back than a signed second counts.
    std::int64_t late = 0;
    // The builtin returns true when the difference does not fit, so late is used only when it
    // holds the exact value.
    if (when < now) return "overdue " + (__builtin_sub_overflow(now, when, &late) ? std::string("a very long time")
                                                                                 : common::short_duration(late));
    return common::relative_time(when, now);
}

std::string ago(const std::optional<std::int64_t>& when, std::int64_t now) {
    return when ? common::relative_time(*when, now) : "-";
}

}  // namespace vyr::kiv::cli
