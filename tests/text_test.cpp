// Lowercasing and white space trimming on UTF-8 text.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vyr::common {
namespace {

TEST(Text, LowercasesLatinGreekCyrillicAndSpecialForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Claude.EXE", "claude.exe"},
        {"\u00c0\u00c9\u00d6\u00de \u00d7", "\u00e0\u00e9\u00f6\u00fe \u00d7"},      // Latin-1; the sign stays
        {"\u0100\u0139\u0178\u017d\u01c4\u01c5", "\u0101\u013a\u00ff\u017e\u01c6\u01c6"},  // Latin Extended
        {"\u1e9e\u1ea0", "\u00df\u1ea1"},                                               // capital sharp s
        {"\u0130", "i\u0307"},                                                          // one becomes two
        {"\u0391\u0392\u0386\u038f", "\u03b1\u03b2\u03ac\u03ce"},                       // Greek
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},                       // final sigma
        {"\u03a3\u039f", "\u03c3\u03bf"},                                               // not final
        {"\u03a3", "\u03c3"},                                                           // alone
        {"\u0410\u0401\u042f\u0460\u04c1", "\u0430\u0451\u044f\u0461\u04c2"},           // Cyrillic
        {"\u0531\u212a\u2126\uff23", "\u0561k\u03c9\uff43"},                            // Armenian, signs, fullwidth
        {"\xff\xfe" "A\xc3", "\xff\xfe" "a\xc3"},                                          // invalid bytes kept
        {"", ""},
        {"\u4e2d\u6587 already lower", "\u4e2d\u6587 already lower"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(to_lowercase(in), expected) << in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string in, start, both;
    };
    const std::vector<Case> cases = {
        {"  a b  ", "a b  ", "a b"},
        {"\t\r\n\x0b\x0c" "x\n", "x\n", "x"},
        {"\u00a0\u2003\u3000x\u2028\u0085", "x\u2028\u0085", "x"},
        {"\u200bx", "\u200bx", "\u200bx"},  // a zero-width space is not white space
        {"   ", "", ""},
        {"", "", ""},
        {"\xa0x", "\xa0x", "\xa0x"},  // a stray continuation byte is no white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_start_white_space(c.in), c.start) << c.in;
        EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    }
}

TEST(EqualIgnoringAsciiCase, OnlyAsciiLettersFold) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Path", "PATH", true},
        {"kiv_handoff_child", "KIV_HANDOFF_CHILD", true},
        {"\u00c9", "\u00e9", false},  // only ASCII folds, as in an environment block
        {"[", "{", false},            // 0x5B and 0x7B differ by the case bit but are no letters
        {"a", "ab", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vyr::common
