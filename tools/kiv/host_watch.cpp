#include "host_watch.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

namespace vyr::kiv::cli {
namespace {

constexpr std::chrono::milliseconds kHostCheckInterval{500};

}  // namespace

void watch_session_host() {
    const auto text = platform::env_text(kSessionHostVariable);
    if (!text) return;
    std::uint32_t host = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), host);
    if (ec != std::errc{} || end != text->data() + text->size() || host == 0) return;
    // The loop's own thread never waits for this one; a killed host is seen within one interval.
    std::thread([host] {
        while (platform::process_alive(host)) std::this_thread::sleep_for(kHostCheckInterval);
        platform::kill_self();
    }).detach();
}

}  // namespace vyr::kiv::cli
