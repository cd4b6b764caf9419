/*
 * Passes both readings straight through to the standard library's clocks on Windows.
 */
#include "platform/clocks.h"

namespace vyr::platform {

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

}  // namespace vyr::platform
