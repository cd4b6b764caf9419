#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vyr {
namespace {

struct Lookup {
    std::string name;
    std::optional<std::string> value;  // none: not set
};

// Names that share their first bytes with set ones, set longest first so that a lookup which
// stopped at a prefix would meet the wrong entry before the right one.
TEST(Environment, FindsExactlyTheNamedVariable) {
    const std::vector<std::pair<std::string, std::string>> set{{"VYR_ENV_PROBE_ABC", "abc"},
                                                               {"VYR_ENV_PROBE_AB", "ab"},
                                                               {"VYR_ENV_PROBE_EQ", "a=b"},
                                                               {"VYR_ENV_PROBE_EMPTY", ""}};
    for (const auto& [name, value] : set) platform::set_env(name, value);
    const std::vector<Lookup> lookups{
        {"VYR_ENV_PROBE_A", std::nullopt},      {"VYR_ENV_PROBE_AB", "ab"},
        {"VYR_ENV_PROBE_ABC", "abc"},           {"VYR_ENV_PROBE_ABCD", std::nullopt},
        {"VYR_ENV_PROBE_EQ", "a=b"},            {"VYR_ENV_PROBE_EMPTY", ""},
        {"VYR_ENV_PROBE", std::nullopt},
    };
    for (const auto& lookup : lookups) {
        EXPECT_EQ(platform::env_text(lookup.name), lookup.value) << lookup.name;
        EXPECT_EQ(platform::env_is_set(lookup.name), lookup.value.has_value()) << lookup.name;
    }
    for (const auto& [name, value] : set) platform::unset_env(name);
    for (const auto& [name, value] : set) EXPECT_FALSE(platform::env_is_set(name)) << name;
}

}  // namespace
}  // namespace vyr
