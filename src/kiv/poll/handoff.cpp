#include "platform/idle_turn.h"
#include "common/perch.h"
#include "common/plugin_lookup.h"
#include "common/win_spawn.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"
#include "platform/env.h"

namespace vyr::kiv {
namespace {

// Starts each newer install in turn until one ends with a status other than a bubble. Cold: it
// runs once in a loop's life at most, and stays off the pages of the idle turn that asks for it.
[[noreturn, gnu::cold]] void hand_off(PollState& state, Path target) {
    const std::string& id = state.params.id;
    const auto args = common::handoff_child_arguments(id, state.params.live, state.params.psyche);
    for (;;) {
        status_line(kCheck, "HANDOFF:" + id + " target=" + platform::path_to_utf8(target));
        common::release_quiet(*state.listener);
        common::remove_file_quietly(state.ready);
        const auto status = common::spawn_and_wait(target, args, common::handoff_child_environment());
        if (!status) {
            warning_line("HANDOFF_FAILED:" + id + " " + status.error());
            end_process(1);
        }
        if (*status != 42) end_process(*status);
        const auto next = common::handoff_target();
        if (!next) {
            warning_line("HANDOFF_RESPAWN_RACE:" + id + " handoff_available=None after bubble");
            end_process(42);
        }
        status_line(kCheck, "HANDOFF_RESPAWN:" + id + " next=" + platform::path_to_utf8(*next));
        target = *next;
    }
}

}  // namespace

VYR_IDLE_TURN void check_handoff(PollState& state) {
    const auto target = common::handoff_target(state.handoff_watch);
    if (!target) return;
    const std::string& id = state.params.id;
    if (platform::env_is_set("KIV_UNDER_WRAPPER")) {
        write_error_line("HANDOFF_DEFER:" + id);
        end_process(2);
    }
    if (platform::env_is_set("KIV_HANDOFF_CHILD")) {
        common::release_quiet(*state.listener);
        common::remove_file_quietly(state.ready);
        write_error_line("HANDOFF_BUBBLE:" + id);
        end_process(42);
    }
    hand_off(state, *target);
}

}  // namespace vyr::kiv
