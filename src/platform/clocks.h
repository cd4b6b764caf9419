#pragma once
// The standard library's steady and system clocks, read directly. An idle turn reads them after
// every sleep, and the library's own readers sit on pages of their own that nothing else of the
// turn touches. The values are those of std::chrono's clocks and mix freely with them.
#include <chrono>

namespace vyr::platform {

/// What std::chrono::steady_clock::now() answers.
std::chrono::steady_clock::time_point steady_now();

/// What std::chrono::system_clock::now() answers.
std::chrono::system_clock::time_point wall_now();

}  // namespace vyr::platform
