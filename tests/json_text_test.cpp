// The JSON reader every file of the tool goes through: nesting is counted outside strings only,
// and text nested deeper than the limit does not parse.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr::common {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, NestingIsCountedOutsideStrings) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}],"c":{}})", 4},
        {R"(["[[[", "\"[[", "\\", [1]])", 2},
        {R"("{{{{")", 0},
        {"]]]][", 1},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(json_nesting_depth(text), depth) << text;
}

TEST(JsonText, DeeperThanTheLimitDoesNotParse) {
    EXPECT_TRUE(parse_json_text(nested(kJsonNestingLimit)));
    EXPECT_FALSE(parse_json_text(nested(kJsonNestingLimit + 1)));
    EXPECT_FALSE(parse_json_text(std::string(100'000, '[')));
    EXPECT_FALSE(parse_json_text(R"({"a":1} x)"));
    EXPECT_FALSE(parse_json_text(std::string("[1]\0 x", 6))) << "a NUL byte does not end the text";
    const auto value = parse_json_text(R"({"b":2,"a":1})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"b":2,"a":1})") << "keys keep their order";
}

}  // namespace
}  // namespace vyr::common
