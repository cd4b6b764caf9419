#pragma once
// What one run_poll call keeps between its turns, and the steps that share it. Each step
// lives in the file named after its concern: startup, delivery, exits, handoff, trace, loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/listener.h"
#include "common/plugin_lookup.h"
#include "common/spool_gate.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"

namespace vyr::kiv {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

/// A file the host may drop for the agent: its kind and where it would appear.
struct DroppedFile {
    std::string kind;
    Path path;
};

/// run_poll's parameters, in its order.
struct PollParams {
    std::string id;
    std::string mode;
    bool force = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t interval_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> trigger_after_secs;
    bool once = false;
};

/// The loop's own state for one call; everything else is re-read from disk when a step needs it.
struct PollState {
    // What an idle turn reads comes first, together: after each sleep every cache line of it is a
    // miss, and the fields only start-up and the exits read would spread it over more lines.
    std::vector<PulseEntry> pulse_cache;
    std::optional<platform::FileTime> last_pulse_mtime;
    PulseRetry pulse_retry;  // due pulses that could not be fired wait for this before the next try
    std::optional<MonoInstant> trigger_at;
    std::optional<MonoInstant> spool_deadline;
    std::atomic<bool>* terminated = nullptr;  // set by the console interrupt hook
    Path pulse_path;
    Path ready;
    // The files every turn looks at, named once: the environment that places them does not change
    // under a running loop, and a vanished perch ends the loop at the ready check anyway.
    Path idle_ready;
    Path stop;
    common::SpoolFiles spool_files;
    std::vector<DroppedFile> drop_files;  // in the order they are looked at
    common::HandoffWatch handoff_watch;
    common::SpoolGate spool_gate = common::new_spool_gate();  // lets turns skip takes while the spool's files stand still
    std::optional<common::AgentListener> listener;

    PollParams params;
    Path perch;
    Path info;
    std::uint32_t pid = 0;
    std::chrono::milliseconds spool_timeout{std::chrono::minutes(5)};
    std::optional<Path> drop_dir;
    std::unique_ptr<std::atomic<bool>> unhooked_flag;  // owns the flag when the hook took another loop's
    // Spool rows whose events are out but whose delivered mark failed (a full disk): this loop
    // never shows them again, and marks them at a later take.
    std::set<std::int64_t> shown_unmarked;
};

/// What a delivery step tells the turn: go on, or return from run_poll (once mode).
enum class Next { Continue, Return };

// Start-up, up to and including the listener and the pulse-file scan. May end the process.
void start_up(PollState& state);

/// The warnings for a pulse file as the loop (re)loads it: text that does not parse, and elements
/// that are no pulses (kept in the file, never fired).
void warn_about_pulse_file(const Path& path, const PulseFileRead& read);

// Deliveries.
void deliver_at_start_up(PollState& state);
Next deliver_listener_message(PollState& state, const std::string& wire_text);
Next check_spool_timeout(PollState& state);
Next deliver_when_idle(PollState& state);

// Checks that can end the process, in turn order.
void check_dropped_files(PollState& state);
void check_trigger(PollState& state);
void check_interrupt(PollState& state);
void check_ready(PollState& state);
void check_stop_file(PollState& state);
void check_handoff(PollState& state);

/// Where the host drops the agent's files in <folder>/.claude, kinds in the order they are looked at.
std::vector<DroppedFile> dropped_file_places(const Path& folder, std::string_view id);

/// The dropped files that exist, kinds in order: (kind, forward-slash path).
std::vector<std::pair<std::string, std::string>> find_dropped_files(const std::vector<DroppedFile>& places);
std::vector<std::pair<std::string, std::string>> find_dropped_files(const Path& folder, std::string_view id);

// Trace lines of the loop, each written only while tracing is on.
void trace_mtime_changed(const std::optional<platform::FileTime>& old_time,
                         const std::optional<platform::FileTime>& new_time);
void trace_loaded(std::size_t entries);
void trace_deadline(std::optional<std::int64_t> next);
void trace_calling_drain(std::size_t entries);

}  // namespace vyr::kiv
