#include "test_points.h"

#include <atomic>
#include <charconv>
#include <string>

#include "common/test_point.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vyr::kiv::cli {
namespace {

// Set once in main before any work starts, read by the handler afterwards.
std::string kill_point;
long kill_pass = 1;
std::atomic<long> passes{0};

void kill_at_chosen_point(std::string_view name) {
    if (name != kill_point) return;
    if (passes.fetch_add(1) + 1 == kill_pass) platform::kill_self();
}

}  // namespace

void install_test_points() {
    const auto setting = platform::env_text("KIV_TEST_KILL_AT");
    if (!setting || setting->empty()) return;
    kill_point = *setting;
    if (const auto colon = kill_point.rfind(':'); colon != std::string::npos) {
        const std::string count = kill_point.substr(colon + 1);
        long n = 0;
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        if (ec == std::errc{} && end == count.data() + count.size() && n > 0) {
            kill_pass = n;
            kill_point.resize(colon);
        }
    }
    common::set_test_point_handler(kill_at_chosen_point);
}

}  // namespace vyr::kiv::cli
