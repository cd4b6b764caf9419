#include "table.h"

#include <algorithm>

#include "common/human_time.h"

namespace vyr::kiv::cli {
namespace {

std::size_t width_of(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

}  // namespace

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
    if (when < now) return "overdue " + (__builtin_sub_overflow(now, when, &late) ? std::string("a very long time")
                                                                                 : common::short_duration(late));
    return common::relative_time(when, now);
}

}  // namespace vyr::kiv::cli
