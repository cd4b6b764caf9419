/*
 * Decides from NO_COLOR and the terminal whether a stream gets colour, and wraps text in an escape
 * sequence when the caller's flag allows it.
 */
#include "colour.h"

#include "platform/env.h"

namespace vyr::kiv::cli {
namespace {

std::string_view sequence(Tint tint) {
    switch (tint) {
        case Tint::none: return "";
        case Tint::bold: return "\x1b[1m";
        case Tint::dim: return "\x1b[2m";
        case Tint::green: return "\x1b[32m";
        case Tint::yellow: return "\x1b[33m";
        case Tint::red: return "\x1b[31m";
    }
    return "";
}

}  // namespace

bool colour_wanted(platform::StdStream stream) {
    // A NO_COLOR that is set but yields no text falls back to "x", which counts as non-empty and
    // turns colour off.
    if (platform::env_is_set("NO_COLOR") && platform::env_text("NO_COLOR").value_or("x") != "") return false;
    return platform::is_colour_terminal(stream);
}

std::string paint(std::string_view text, Tint tint, bool on) {
    if (!on || tint == Tint::none) return std::string(text);
    return std::string(sequence(tint)) + std::string(text) + "\x1b[0m";
}

}  // namespace vyr::kiv::cli
