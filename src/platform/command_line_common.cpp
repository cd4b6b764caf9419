#include "platform/command_line.h"

#include <cstddef>
#include <string_view>

#include "platform/files.h"
#include "platform/unicode.h"

namespace vyr::platform {
namespace {

// The program's own token ends at the next quotation mark with no escapes, so it is only wrapped.
void append_program(std::u16string& line, const std::filesystem::path& program) {
    line += u'"';
    line += utf8_to_utf16(path_to_utf8(program));
    line += u'"';
}

// The usual rules of CommandLineToArgvW and the C runtimes: backslashes count only in front of a
// quotation mark, so those runs (and the run before the closing mark) are doubled.
void append_argument(std::u16string& line, std::u16string_view arg) {
    line += u'"';
    std::size_t backslashes = 0;
    for (const char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::u16string line;
    append_program(line, program);
    for (const auto& arg : args) {
        line += u' ';
        append_argument(line, utf8_to_utf16(arg));
    }
    line += u'\0';
    return line;
}

}  // namespace vyr::platform
