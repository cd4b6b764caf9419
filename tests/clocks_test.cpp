#include "platform/clocks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vyr {
namespace {

using namespace std::chrono_literals;

// The loop compares these readings with std::chrono's own (deadlines, file times), so they must
// be the same clocks in the same units, not merely clocks that move.
TEST(Clocks, ReadTheStandardClocks) {
    const auto steady_before = std::chrono::steady_clock::now();
    const auto steady = platform::steady_now();
    const auto steady_after = std::chrono::steady_clock::now();
    EXPECT_LE(steady_before, steady);
    EXPECT_LE(steady, steady_after);

    // The wall clock may be stepped by a time service between two readings: a second of slack
    // still tells a wrong clock or unit from the right one.
    const auto wall_before = std::chrono::system_clock::now();
    const auto wall = platform::wall_now();
    const auto wall_after = std::chrono::system_clock::now();
    EXPECT_LE(wall_before - 1s, wall);
    EXPECT_LE(wall, wall_after + 1s);
}

}  // namespace
}  // namespace vyr
