#pragma once
// Waiting in a test for something another process does, by looking again until it shows.
#include <chrono>
#include <functional>
#include <thread>

namespace vyr::test {

/// True once `done` says so, false when the time ran out first.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms, int look_every_ms = 50) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(look_every_ms));
    }
    return true;
}

}  // namespace vyr::test
