#pragma once
// The aligned tables kiv prints for people (agents, pulses), and the relative times in them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "colour.h"

namespace vyr::kiv::cli {

struct Cell {
    std::string text;
    Tint tint = Tint::none;
};

/// The columns a terminal gives the UTF-8 text: two for East Asian wide characters, none for
/// combining marks, one for the rest.
std::size_t width_of(std::string_view text);

/// Orders ids as people count: runs of digits by their value, so w2 comes before w10.
bool natural_less(std::string_view a, std::string_view b);

/// The header and the rows as lines: columns two spaces apart, each as wide as its widest cell in
/// terminal columns, the last column not padded; the header bold when `colour` is on.
std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<Cell>>& rows,
                         bool colour);

/// When a due time falls, for a table: "in 24m", "now", or "overdue 3m".
std::string due_text(std::int64_t when, std::int64_t now);

/// How long ago a past time was, for a table: "5m ago", or "-" for a time not known.
std::string ago(const std::optional<std::int64_t>& when, std::int64_t now);

}  // namespace vyr::kiv::cli
