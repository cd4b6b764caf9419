/*
 * Builds std::chrono time points straight from clock_gettime, with one template serving both the
 * steady and the wall clock.
 */
#include "platform/clocks.h"

#include <time.h>

#include "platform/idle_turn.h"

namespace vyr::platform {
namespace {

// The two clocks libstdc++ reads for steady_clock and system_clock.
template <typename Clock>
VYR_IDLE_TURN typename Clock::time_point read_clock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    // The cast fits the clock's own unit and cuts off what is finer: in a microsecond clock, 1 s
    // and 1500 ns become 1000001 units.
    return typename Clock::time_point(
        std::chrono::duration_cast<typename Clock::duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

VYR_IDLE_TURN std::chrono::steady_clock::time_point steady_now() { return read_clock<std::chrono::steady_clock>(CLOCK_MONOTONIC); }

VYR_IDLE_TURN std::chrono::system_clock::time_point wall_now() { return read_clock<std::chrono::system_clock>(CLOCK_REALTIME); }

}  // namespace vyr::platform
