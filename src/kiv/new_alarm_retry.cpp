// The pause before a loop tries again due pulses that could not be fired.
#include <algorithm>

#include "platform/idle_turn.h"
#include "kiv/new_alarm.h"

namespace vyr::kiv {
namespace {

constexpr std::chrono::milliseconds kFirstPause{2000};
constexpr std::chrono::milliseconds kLongestPause{30000};

}  // namespace

VYR_IDLE_TURN bool may_drain_now(const PulseRetry& retry, std::chrono::steady_clock::time_point now) {
    return !retry.at || now >= *retry.at;
}

VYR_IDLE_TURN void note_drain(PulseRetry& retry, const PulseDrain& drain, std::chrono::steady_clock::time_point now) {
    if (drain.held_back == 0 && !drain.problem) {
        retry = {};
        return;
    }
    retry.pause = retry.pause.count() == 0 ? kFirstPause : std::min(retry.pause * 2, kLongestPause);
    retry.at = now + retry.pause;
}

}  // namespace vyr::kiv
