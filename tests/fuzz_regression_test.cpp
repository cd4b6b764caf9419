// Inputs on which fuzzing once found a fault, kept as they were found and replayed here through the
// same road: a delivery text split into sender and body (or a spool row's sender and body as they
// are), then the event the poll loop prints. The host reads one event per line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/spool.h"
#include "kiv/poll/render.h"

namespace vyr {
namespace {

using namespace std::string_literals;

struct FoundCase {
    const char* name;
    std::string own;
    std::string sender;  // a spool row's sender; empty: the text is a delivery text to split
    std::string text;
    std::string expected;
};

TEST(FuzzRegression, EveryPrintedEventIsOneLine) {
    const FoundCase cases[] = {
        {"an event text spanning two lines is escaped, not passed through", "alpha", "",
         "<EVENT type=\"kind=\"commune\nob\0__\0\0Pp\0\0\x16\x8dREPLY_TO__:no \" pathY_; ?_:=\"C:_\"file_\xe4!op\" "
         "kind==\"beta\"></EVENT>\n"s,
         "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;kind=&quot;commune<br>ob\0__\0\0Pp\0\0\x16\x8dREPLY_TO__:"
         "no &quot; pathY_; ?_:=&quot;C:_&quot;file_\xe4!op&quot; kind==&quot;beta&quot;&gt;&lt;/EVENT&gt;</EVENT>\n"s},
        {"a line feed in an alarm's target time", "alpha", "",
         "__REPLY_TO__:alpha\nTIMED PULSE (target=PLY_TO__:alpha\nTIMED PULSE (A;fired=B)tail",
         "<EVENT type=\"alarm\" target-time=\"PLY_TO__:alpha&#10;TIMED PULSE (A\" current-time=\"B\">tail</EVENT>\n"},
        {"a line feed in a spool row's sender", "alpha", "bob\nmallory", "hi",
         "<EVENT type=\"msg\" from=\"bob&#10;mallory\">hi</EVENT>\n"},
    };
    for (const auto& c : cases) {
        const auto [sender, body] =
            c.sender.empty() ? common::split_delivery_text(c.text) : std::pair(c.sender, c.text);
        const std::string line = kiv::render_event(c.own, sender, body);
        EXPECT_EQ(line, c.expected) << c.name;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name;
    }
}

}  // namespace
}  // namespace vyr
