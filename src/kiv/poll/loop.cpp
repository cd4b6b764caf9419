#include <algorithm>

#include "common/kivery.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/state.h"

namespace vyr::kiv {
namespace {

// Reloads the cache whenever the pulse file's modification time differs from the last one seen.
void watch_pulse_file(PollState& state) {
    const auto current = platform::modification_time(state.pulse_path);
    if (current == state.last_pulse_mtime) return;
    trace_mtime_changed(state.last_pulse_mtime, current);
    auto [entries, mtime] = load_pulse_file(state.pulse_path);
    trace_loaded(entries.size());
    state.pulse_cache = std::move(entries);
    state.last_pulse_mtime = mtime ? mtime : current;
}

Next wait_for_traffic(PollState& state) {
    const auto next = next_epoch(state.pulse_cache);
    const auto deadline = compute_deadline(state.params.interval_ms, next);
    trace_deadline(next);
    const auto message = common::wait_for_message(*state.listener, deadline);
    if (!message) return Next::Continue;
    return deliver_listener_message(state, *message);
}

void drain_pulses(PollState& state) {
    trace_calling_drain(state.pulse_cache.size());
    const std::size_t before = state.pulse_cache.size();
    // Our own rewrite must not look like another writer's change at the next watch. Its time is
    // read under the writers' lock: read after it, a pulse added meanwhile would pass for ours.
    if (auto own = drain_due_into_cache(state.pulse_cache, state.params.id, state.pulse_path)) {
        state.last_pulse_mtime = own;
    }
    if (state.pulse_cache.size() < before) {
        common::note_spool_changed(state.spool_gate);  // the fired pulses went into the spool
    }
}

// One pass of the loop; Return only in once mode, after a delivery.
Next turn(PollState& state) {
    watch_pulse_file(state);
    check_dropped_files(state);
    check_trigger(state);
    if (check_spool_timeout(state) == Next::Return) return Next::Return;
    check_interrupt(state);
    check_ready(state);
    check_stop_file(state);
    check_handoff(state);
    if (wait_for_traffic(state) == Next::Return) return Next::Return;
    drain_pulses(state);
    return deliver_when_idle(state);
}

}  // namespace

std::chrono::steady_clock::time_point compute_deadline(std::uint64_t interval_ms, std::optional<std::int64_t> next) {
    // Bounds far beyond any real wait keep the clock arithmetic from overflowing.
    constexpr std::uint64_t kLongestInterval = 1ULL << 40;
    constexpr std::int64_t kLongestPulseWait = 1LL << 31;
    const auto now = MonoClock::now();
    const auto base = now + std::chrono::milliseconds(std::min(interval_ms, kLongestInterval));
    if (!next) return base;
    const std::int64_t seconds = std::clamp(*next - now_secs(), std::int64_t{0}, kLongestPulseWait);
    const auto pulse = now + std::chrono::seconds(seconds);
    return std::min(base, pulse);
}

void run_poll(const std::string& id, const std::string& mode, bool force, bool live, bool psyche,
              std::uint64_t interval_ms, std::optional<std::string> session_id,
              std::optional<std::uint64_t> trigger_after_secs, bool once) {
    PollState state;
    state.params = PollParams{id, mode, force, live, psyche, interval_ms, std::move(session_id), trigger_after_secs, once};
    start_up(state);
    while (turn(state) == Next::Continue) {
    }
}

}  // namespace vyr::kiv
