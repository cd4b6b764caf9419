/*
 * Writes the loop's debug lines to standard error through write_error_line, each only while
 * common::trace_enabled() holds. The check comes before any text is built, so a call with tracing
 * off costs little more than that test. The two lines asked for on idle turns go through separate
 * cold functions; the other two build their text in place.
 */
#include <chrono>

#include "platform/idle_turn.h"
#include "common/trace.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"

namespace vyr::kiv {
namespace {

// A missing time prints as None, so a pulse file that appears between two looks reads "None ->
// Some(...)".
std::string optional_text(const std::optional<platform::FileTime>& time) {
    return time ? "Some(" + platform::describe(*time) + ")" : "None";
}

// The count starts at the steady clock's own epoch, so only the difference between two such values
// means anything.
std::string instant_text(MonoInstant instant) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    return "Instant { nanos: " + std::to_string(ns) + " }";
}

// Each idle turn asks for these two lines; tracing is off in normal runs, so their text building
// stays off the few pages such a turn runs on.
[[gnu::cold]] void write_deadline_line(std::optional<std::int64_t> next) {
    const std::string next_text = next ? "Some(" + std::to_string(*next) + ")" : "None";
    // The value after now= is a steady-clock reading, not a Unix time.
    write_error_line("[POLL-DEBUG] deadline: next_epoch=" + next_text + ", now=" + instant_text(MonoClock::now()));
}

[[gnu::cold]] void write_calling_drain_line(std::size_t entries) {
    write_error_line("[POLL-DEBUG] calling drain_due_into_cache with " + std::to_string(entries) + " entries");
}

}  // namespace

void trace_mtime_changed(const std::optional<platform::FileTime>& old_time,
                         const std::optional<platform::FileTime>& new_time) {
    if (!common::trace_enabled()) return;
    write_error_line("[POLL-DEBUG] mtime changed: " + optional_text(old_time) + " -> " + optional_text(new_time));
}

void trace_loaded(std::size_t entries) {
    if (!common::trace_enabled()) return;
    write_error_line("[POLL-DEBUG] loaded " + std::to_string(entries) + " entries from pulse file");
}

VYR_IDLE_TURN void trace_deadline(std::optional<std::int64_t> next) {
    if (common::trace_enabled()) write_deadline_line(next);
}

VYR_IDLE_TURN void trace_calling_drain(std::size_t entries) {
    if (common::trace_enabled()) write_calling_drain_line(entries);
}

}  // namespace vyr::kiv
