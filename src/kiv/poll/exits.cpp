/*
 * Holds the checks that can end a polling loop, and the single exit they go through. Once per turn
 * the loop looks for dropped files, a trigger time, an interrupt flag, a missing ready file and a
 * stop file. A check whose condition is absent returns and the turn goes on; otherwise it cleans
 * up the listener and marker files first, because nothing after end_process runs.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kiv/poll/poll.h"

namespace vyr::kiv {
namespace {

std::mutex handler_mutex;
std::function<void(int)> end_handler;

}  // namespace

void set_end_process_handler(std::function<void(int)> handler) {
    std::lock_guard lock(handler_mutex);
    end_handler = std::move(handler);
}

void end_process(int status) {
    // _Exit does not flush stdio buffers, so text still held in them would be lost without these
    // two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::function<void(int)> handler;
    {
        // The handler is copied under the lock but called after it is released, so a handler that
        // blocks or calls set_end_process_handler cannot deadlock on this mutex.
        std::lock_guard lock(handler_mutex);
        handler = end_handler;
    }
    if (handler) handler(status);
    // Other threads (a scenario still waiting, the interrupt hook) must not be torn down under us.
    std::_Exit(status);
}

}  // namespace vyr::kiv

// The turn's checks that end the process, in turn order.
#include <exception>

#include "platform/idle_turn.h"
#include "common/perch.h"
#include "common/send.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"
#include "platform/clocks.h"
#include "platform/files.h"

namespace vyr::kiv {

std::vector<DroppedFile> dropped_file_places(const Path& folder, std::string_view id) {
    std::vector<DroppedFile> places;
    // The order matters: forwarding a signoff ends the process, so a commune file found in the
    // same turn must come before it. For id "a1" the names are a1-commune.md and a1-signoff.md.
    for (const char* kind : {"commune", "signoff"}) {
        places.push_back({kind, folder / ".claude" / platform::path_from_utf8(std::string(id) + "-" + kind + ".md")});
    }
    return places;
}

namespace {

using FoundDrops = std::vector<std::pair<std::string, std::string>>;

// What a found file adds, and what the loop does with the files found, stay off the pages of the
// idle turn, which only looks.
[[gnu::cold, gnu::noinline]] void add_found_drop(FoundDrops& drops, const DroppedFile& place) {
    // If the path cannot be resolved, the event carries it as it was built.
    drops.emplace_back(place.kind, common::slash_path(platform::canonical_path(place.path).value_or(place.path)));
}

[[gnu::cold, gnu::noinline]] void forward_dropped_files(PollState& state, const FoundDrops& drops) {
    const std::string& id = state.params.id;
    for (const auto& [kind, path] : drops) {
        try {
            common::send_to_agent(id + "-psyche", id, file_drop_event(kind, path, id));
        } catch (const std::exception&) {
            // The companion may be unreachable in any way; forwarding must never stop this loop.
        }
        // A signoff stops the loop even when the send above threw; a commune file lets the turn
        // continue.
        if (kind != "signoff") continue;
        status_line(kCross, "STOP:" + id + " (signoff dropped)");
        common::remove_file_quietly(state.ready);
        common::release_quiet(*state.listener);
        common::clear_perch(state.perch, id);
        end_process(0);
    }
}

[[noreturn, gnu::cold]] void end_at_trigger(PollState& state) {
    const std::string timestamp = common::local_timestamp();
    common::clear_idle_ready(state.params.id);
    common::release_busy(*state.listener);
    write_output_line("PULSE_TRIGGER (" + timestamp + ")");
    end_process(0);
}

}  // namespace

VYR_IDLE_TURN std::vector<std::pair<std::string, std::string>> find_dropped_files(const std::vector<DroppedFile>& places) {
    FoundDrops drops;
    for (const auto& place : places) {
        if (common::entry_exists(place.path)) add_found_drop(drops, place);
    }
    return drops;
}

std::vector<std::pair<std::string, std::string>> find_dropped_files(const Path& folder, std::string_view id) {
    return find_dropped_files(dropped_file_places(folder, id));
}

VYR_IDLE_TURN void check_dropped_files(PollState& state) {
    const auto drops = find_dropped_files(state.drop_files);
    if (!drops.empty()) forward_dropped_files(state, drops);
}

// An empty trigger_at means no trigger. The wait's deadline ignores trigger_at, so the trigger
// line may come out later than that instant, at the next turn's check.
VYR_IDLE_TURN void check_trigger(PollState& state) {
    if (state.trigger_at && platform::steady_now() >= *state.trigger_at) end_at_trigger(state);
}

VYR_IDLE_TURN void check_interrupt(PollState& state) {
    // The flag pointer may be null, in which case no interrupt can be seen here.
    if (!state.terminated || !state.terminated->load()) return;
    common::remove_file_quietly(state.ready);
    common::release_quiet(*state.listener);
    status_line(kCross, "TERMINATED:" + state.params.id);
    end_process(0);
}

VYR_IDLE_TURN void check_ready(PollState& state) {
    // The ready file doubles as a keep-running sign: deleting it from outside ends the loop at its
    // next turn.
    if (common::entry_exists(state.ready)) return;
    common::release_quiet(*state.listener);
    status_line(kCross, "TERMINATED:" + state.params.id);
    end_process(0);
}

VYR_IDLE_TURN void check_stop_file(PollState& state) {
    if (!common::entry_exists(state.stop)) return;
    // The stop file is consumed first, so that it does not also end a later loop watching the same
    // path.
    common::remove_file_quietly(state.stop);
    common::remove_file_quietly(state.ready);
    common::release_quiet(*state.listener);
    status_line(kCross, "TERMINATED:" + state.params.id);
    end_process(0);
}

}  // namespace vyr::kiv
