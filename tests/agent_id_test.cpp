// The rule for agent ids given on the command line: one plain file name on Windows and POSIX.
#include "common/agent_id.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(AgentId, PlainNamesAreAccepted) {
    // Many of these are near misses of the reserved names: com10 and lpt0 fall outside the digits
    // 1 to 9, conx and console merely start like a device, and x.con has the device name after the
    // dot.
    for (const std::string id : {"a", "alpha", "mid-iter", "agent_7", "v1.2", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "con1", "conx", "com10", "lpt0", "nul-agent", "a b", ".hidden", "x.con", "console"}) {
        EXPECT_EQ(common::agent_id_problem(id), std::nullopt) << id;
    }
}

TEST(AgentId, NamesThatAreNotOnePlainFileNameAreRefusedWithTheirReason) {
    // The reasons also fix which check wins. "." and ".." are not names, while "..." falls through
    // to the trailing dot rule. A device name counts in any letter case and with any extension,
    // even with a space before the dot as in "nul .txt". C2 85 is well-formed UTF-8 for U+0085, so
    // control characters have to be found by code point, not by byte.
    const struct {
        std::string id;
        std::string reason;
    } cases[] = {
        {"", "it is empty"},
        {".", "it is not a name"},
        {"..", "it is not a name"},
        {"\xFF", "it is not valid UTF-8"},
        {"a\xC0\x80", "it is not valid UTF-8"},
        {"a/b", "it must not contain a path separator"},
        {"a\\b", "it must not contain a path separator"},
        {"C:evilprobe", "it must not contain :"},
        {"a<b", "it must not contain <"},
        {"a>b", "it must not contain >"},
        {"a\"b", "it must not contain \""},
        {"a|b", "it must not contain |"},
        {"a?b", "it must not contain ?"},
        {"a*b", "it must not contain *"},
        {std::string("a\0b", 3), "it must not contain control characters"},
        {"tab\tid", "it must not contain control characters"},
        {"new\nline", "it must not contain control characters"},
        {"del\x7F", "it must not contain control characters"},
        {"c1\xC2\x85", "it must not contain control characters"},
        {"trailing.", "it must not end with a dot or a space"},
        {"trailing ", "it must not end with a dot or a space"},
        {"...", "it must not end with a dot or a space"},
        {"CON", "it is a reserved device name on Windows"},
        {"con", "it is a reserved device name on Windows"},
        {"Prn", "it is a reserved device name on Windows"},
        {"aux.txt", "it is a reserved device name on Windows"},
        {"NUL.tar.gz", "it is a reserved device name on Windows"},
        {"nul .txt", "it is a reserved device name on Windows"},
        {"COM1", "it is a reserved device name on Windows"},
        {"com9.log", "it is a reserved device name on Windows"},
        {"LPT1", "it is a reserved device name on Windows"},
        {"lpt9", "it is a reserved device name on Windows"},
        {"COM\xC2\xB9", "it is a reserved device name on Windows"},
    };
    for (const auto& c : cases) {
        // Some of these ids hold line breaks or broken UTF-8, so a failure prints them through
        // shown_id.
        EXPECT_EQ(common::agent_id_problem(c.id), c.reason) << common::shown_id(c.id);
    }
}

TEST(AgentId, ShownIdsStayOnOneLine) {
    EXPECT_EQ(common::shown_id("plain"), "plain");
    // ASCII control characters become \x and two hex digits, DEL included.
    EXPECT_EQ(common::shown_id("new\nline\t\x7F"), "new\\x0Aline\\x09\\x7F");
    // The stray byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(common::shown_id("bad\xFF"), "bad\xEF\xBF\xBD");
    // U+0085 is escaped by its code point, while the é after it is printable and stays.
    EXPECT_EQ(common::shown_id("nel\xC2\x85 caf\xC3\xA9"), "nel\\u0085 caf\xC3\xA9");
}

}  // namespace
}  // namespace vyr
