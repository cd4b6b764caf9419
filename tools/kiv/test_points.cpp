/*
 * Lets environment variables stop the process at a named point in its work, either for good or
 * until a test lets it go on. Settings are read first and the handler is installed after them,
 * because it reads the names without a lock. Each time a point is passed, the handler compares its
 * name with the chosen ones; atomics keep the pass count and the one-time pause correct across
 * threads.
 */
#include "test_points.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/test_point.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::kiv::cli {
namespace {

// Set once in main before any work starts, read by the handler afterwards.
std::string kill_point;
long kill_pass = 1;
std::atomic<long> passes{0};

std::string pause_point;
common::Path pause_dir;
std::atomic<bool> paused{false};

// Bounded, so that a test that never says go cannot leave the process behind.
constexpr std::chrono::seconds kLongestPause{60};

void pause_until_go() {
    (void)common::write_empty_file(pause_dir / "reached");
    // The steady clock keeps the limit right even if the system time is changed during the pause.
    const auto until = std::chrono::steady_clock::now() + kLongestPause;
    while (!common::entry_exists(pause_dir / "go") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void act_at_chosen_point(std::string_view name) {
    // The exchange lets just one pass pause, even when threads arrive together. Pausing comes
    // before the kill check, so one point can do both.
    if (!pause_point.empty() && name == pause_point && !paused.exchange(true)) pause_until_go();
    if (name != kill_point) return;
    // fetch_add returns the count before this pass: with kill_pass 2, the first pass gives 1 and
    // goes on, the second gives 2 and kills.
    if (passes.fetch_add(1) + 1 == kill_pass) platform::kill_self();
}

void read_pause_point() {
    const auto point = platform::env_text("KIV_TEST_PAUSE_AT");
    const auto folder = platform::env_text("KIV_TEST_PAUSE_DIR");
    if (!point || point->empty() || !folder || folder->empty()) return;
    pause_point = *point;
    pause_dir = platform::path_from_utf8(*folder);
}

// KIV_TEST_KILL_AT=<point>[:<n>]: the point, and the pass (1 when not given).
void read_kill_point() {
    const auto setting = platform::env_text("KIV_TEST_KILL_AT");
    if (!setting || setting->empty()) return;
    kill_point = *setting;
    // The last colon is the separator, and only if a whole positive number follows: "a:b:3" means
    // point "a:b", pass 3, while "a:b" stays a point name with pass 1.
    if (const auto colon = kill_point.rfind(':'); colon != std::string::npos) {
        const std::string count = kill_point.substr(colon + 1);
        long n = 0;
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        if (ec == std::errc{} && end == count.data() + count.size() && n > 0) {
            kill_pass = n;
            kill_point.resize(colon);
        }
    }
}

}  // namespace

void install_test_points() {
    read_pause_point();
    read_kill_point();
    if (!kill_point.empty() || !pause_point.empty()) common::set_test_point_handler(act_at_chosen_point);
}

}  // namespace vyr::kiv::cli
