#pragma once
// Colour in what kiv shows a person: only on a terminal, and never once NO_COLOR asks for none.
// The poll loop's status lines are not this module's; their bytes are fixed.
#include <string>
#include <string_view>

#include "platform/terminal.h"

namespace vyr::kiv::cli {

enum class Tint { none, bold, dim, green, yellow, red };

/// True when the stream is a terminal and NO_COLOR is unset or empty (as no-color.org reads it).
bool colour_wanted(platform::StdStream stream);

/// The text wrapped in the tint's ANSI sequence and a reset; the text alone when `on` is false or
/// the tint is none.
std::string paint(std::string_view text, Tint tint, bool on);

}  // namespace vyr::kiv::cli
