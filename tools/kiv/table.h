#pragma once
// The aligned tables kiv prints for people (agents, pulses), and the relative times in them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "colour.h"

namespace vyr::kiv::cli {

struct Cell {
    std::string text;
    Tint tint = Tint::none;
};

/// The header and the rows as lines: columns two spaces apart, each as wide as its widest cell in
/// code points, the last column not padded; the header bold when `colour` is on.
std::string render_table(const std::vector<std::string>& header, const std::vector<std::vector<Cell>>& rows,
                         bool colour);

/// When a due time falls, for a table: "in 24m", "now", or "overdue 3m".
std::string due_text(std::int64_t when, std::int64_t now);

}  // namespace vyr::kiv::cli
