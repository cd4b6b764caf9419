#include <algorithm>

#include "platform/idle_turn.h"
#include "common/kivery.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"
#include "platform/clocks.h"

namespace vyr::kiv {
namespace {

// A file that does not parse is a warning once per change of it, and no pulses until it is fixed.
// Not inlined: an idle turn finds the file as it was, and this stays off the pages that turn runs.
[[gnu::noinline]] void reload_pulse_cache(PollState& state, const std::optional<platform::FileTime>& current) {
    trace_mtime_changed(state.last_pulse_mtime, current);
    auto read = read_pulse_file(state.pulse_path);
    trace_loaded(read.entries.size());
    warn_about_pulse_file(state.pulse_path, read);
    state.pulse_cache = std::move(read.entries);
    state.last_pulse_mtime = read.mtime ? read.mtime : current;
}

// Reloads the cache whenever the pulse file's modification time differs from the last one seen.
VYR_IDLE_TURN void watch_pulse_file(PollState& state) {
    const auto current = platform::modification_time(state.pulse_path);
    if (current != state.last_pulse_mtime) reload_pulse_cache(state, current);
}

// Due pulses in the cache end the wait at once, or when a failed try may be repeated.
VYR_IDLE_TURN std::optional<MonoInstant> pulse_drain_instant(const PollState& state) {
    if (!has_due_entry(state.pulse_cache)) return std::nullopt;
    return state.pulse_retry.at ? *state.pulse_retry.at : platform::steady_now();
}

VYR_IDLE_TURN Next wait_for_traffic(PollState& state) {
    const auto next = next_epoch(state.pulse_cache);
    const auto deadline = compute_deadline(state.params.interval_ms, next, pulse_drain_instant(state));
    trace_deadline(next);
    const auto message = common::wait_for_message(*state.listener, deadline);
    if (!message) return Next::Continue;
    return deliver_listener_message(state, *message);
}

VYR_IDLE_TURN void drain_pulses(PollState& state) {
    trace_calling_drain(state.pulse_cache.size());
    // Only a pending retry or a drain that may fail needs the time; an empty cache, the idle
    // turn's case, drains nothing and clears the retry.
    const bool timed = state.pulse_retry.at || !state.pulse_cache.empty();
    const auto now = timed ? platform::steady_now() : MonoInstant{};
    if (!may_drain_now(state.pulse_retry, now)) return;
    const auto drain = drain_due_into_cache(state.pulse_cache, state.params.id, state.pulse_path);
    note_drain(state.pulse_retry, drain, now);
    // Our own rewrite must not look like another writer's change at the next watch. Its time is
    // read under the writers' lock: read after it, a pulse added meanwhile would pass for ours.
    if (drain.drained) state.last_pulse_mtime = drain.mtime;
    if (drain.spooled > 0) {
        common::note_spool_changed(state.spool_gate);  // the fired pulses went into the spool
    }
}

// One pass of the loop; Return only in once mode, after a delivery.
VYR_IDLE_TURN Next turn(PollState& state) {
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

// Not inlined into run_poll, which is not on the idle turn's pages.
[[gnu::noinline]] VYR_IDLE_TURN void serve_turns(PollState& state) {
    while (turn(state) == Next::Continue) {
    }
}

}  // namespace

VYR_IDLE_TURN std::chrono::steady_clock::time_point compute_deadline(std::uint64_t interval_ms, std::optional<std::int64_t> next,
                                                       std::optional<MonoInstant> drain_at) {
    // Bounds far beyond any real wait keep the clock arithmetic from overflowing.
    constexpr std::uint64_t kLongestInterval = 1ULL << 40;
    constexpr std::int64_t kLongestPulseWait = 1LL << 31;
    const auto now = platform::steady_now();
    auto base = now + std::chrono::milliseconds(std::min(interval_ms, kLongestInterval));
    if (drain_at) base = std::min(base, *drain_at);
    if (!next) return base;
    const std::int64_t seconds = std::clamp(*next - now_secs(), std::int64_t{0}, kLongestPulseWait);
    const auto pulse = now + std::chrono::seconds(seconds);
    return std::min(base, pulse);
}

// Not on the idle turn's pages itself: building and tearing down the state is most of its code.
void run_poll(const std::string& id, const std::string& mode, bool force, bool live, bool psyche,
              std::uint64_t interval_ms, std::optional<std::string> session_id,
              std::optional<std::uint64_t> trigger_after_secs, bool once) {
    PollState state;
    state.params = PollParams{id, mode, force, live, psyche, interval_ms, std::move(session_id), trigger_after_secs, once};
    start_up(state);
    serve_turns(state);
}

}  // namespace vyr::kiv
