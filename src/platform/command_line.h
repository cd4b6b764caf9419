#pragma once
// Windows command-line quoting, kept portable so it can be checked on any system.
#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::platform {

/// Appends one argument in quotation marks by the rules of CommandLineToArgvW and the C runtimes,
/// so that the child reads it back unchanged: backslashes count only in front of a quotation mark,
/// so those runs (and the run before the closing mark) are doubled.
template <typename Char>
void append_quoted_argument(std::basic_string<Char>& line, std::basic_string_view<Char> arg) {
    line += Char('"');
    std::size_t backslashes = 0;
    for (const Char c : arg) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        line.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, Char('\\'));
    line += Char('"');
}

}  // namespace vyr::platform
