// The Windows command line a hand-off builds, read back by the two parsers a child may use: the
// C runtime's (as of Visual C++ 2008 and the universal runtime) and the older msvcrt/shell32 one,
// which differ only in what a doubled quotation mark inside quotes does. Any argument vector
// comes back unchanged from both.
//
// Input: the program path, then the arguments, separated by NUL bytes. Bytes that are not
// UTF-8 stand for the Latin-1 letter of the same number, so every input is a vector of texts.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/command_line.h"
#include "platform/files.h"

namespace {

enum class DoubledQuote { LiteralStaysQuoted, LiteralEndsQuotes };

std::vector<char32_t> code_points(std::string_view bytes) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t n = vyr::fuzz::reference_decode(bytes, i, cp);
        out.push_back(n == 0 ? static_cast<unsigned char>(bytes[i]) : cp);
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string utf8_of(const std::vector<char32_t>& cps) {
    std::string out;
    for (const char32_t cp : cps) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::u16string utf16_of(const std::vector<char32_t>& cps) {
    std::u16string out;
    for (const char32_t cp : cps) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// The Windows rules: the program name runs to the next quotation mark when it starts with one,
// else to the first blank, with no escapes. After it, blanks (space, tab) outside quotes separate
// arguments; 2n backslashes before a quotation mark give n and the mark opens or closes quotes,
// 2n+1 give n and a literal mark; other backslashes are literal.
std::vector<std::u16string> parse_windows(std::u16string_view line, DoubledQuote doubled) {
    std::vector<std::u16string> argv;
    std::size_t i = 0;
    std::u16string program;
    if (i < line.size() && line[i] == u'"') {
        for (++i; i < line.size() && line[i] != u'"'; ++i) program += line[i];
        if (i < line.size()) ++i;
    } else {
        for (; i < line.size() && line[i] != u' ' && line[i] != u'\t'; ++i) program += line[i];
    }
    argv.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == u'\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == u'"') {
                arg.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    arg += u'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg += u'"';
                    ++i;
                    if (doubled == DoubledQuote::LiteralEndsQuotes) quoted = false;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, u'\\');
                if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) arg += line[i++];
            }
        }
        argv.push_back(arg);
    }
    return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vyr::fuzz::Input input(data, size);
    auto program_cps = code_points(input.field());
    // A Windows file name never holds a quotation mark, and the program's token has no escapes.
    for (auto& cp : program_cps) {
        if (cp == U'"') cp = U'_';
    }
    std::vector<std::u16string> expected{utf16_of(program_cps)};
    std::vector<std::string> args;
    while (!input.empty()) {
        const auto cps = code_points(input.field());
        args.push_back(utf8_of(cps));
        expected.push_back(utf16_of(cps));
    }
    const std::u16string line =
        vyr::platform::build_command_line(vyr::platform::path_from_utf8(utf8_of(program_cps)), args);
    VYR_REQUIRE(!line.empty() && line.back() == u'\0');
    const std::u16string_view text(line.data(), line.size() - 1);
    VYR_REQUIRE(text.find(u'\0') == std::u16string_view::npos);
    VYR_REQUIRE(parse_windows(text, DoubledQuote::LiteralStaysQuoted) == expected);
    VYR_REQUIRE(parse_windows(text, DoubledQuote::LiteralEndsQuotes) == expected);
    return 0;
}
