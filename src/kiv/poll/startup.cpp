#include <filesystem>

#include "common/agent_lock.h"
#include "common/home_files.h"
#include "common/host_process.h"
#include "common/perch.h"
#include "common/project_history.h"
#include "common/types.h"
#include "common/wake.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace vyr::kiv {
namespace {

// Tests shorten the five-minute spool time-out through this variable; nothing else sets it.
constexpr const char* kTestSpoolTimeoutVariable = "KIV_TEST_SPOOL_TIMEOUT_MS";

void resolve_paths(PollState& state) {
    const std::string& id = state.params.id;
    (void)common::kivery_dir();
    state.perch = common::perch_dir(id);
    state.ready = common::ready_path(id);
    state.info = common::info_json_path(id);
    state.idle_ready = common::idle_ready_path(id);
    state.stop = state.perch / ".stop";
    state.spool_files = common::spool_files(id, state.perch.parent_path());
    state.handoff_watch = common::new_handoff_watch();
    state.pid = platform::current_pid();
    if (auto ms = platform::env_text(kTestSpoolTimeoutVariable)) {
        try {
            state.spool_timeout = std::chrono::milliseconds(std::stoll(*ms));
        } catch (const std::exception&) {
        }
    }
}

// A second loop for an agent whose listener lives in another process would steal its messages.
void refuse_duplicate_listener(const PollState& state) {
    if (state.params.force || !common::entry_exists(state.info)) return;
    if (platform::env_is_set("KIV_HANDOFF_CHILD")) return;
    const auto owner = common::read_info_pid(state.perch);
    if (!owner || *owner == state.pid || !platform::process_alive(*owner)) return;
    warning_line("DUPLICATE:" + state.params.id + " already has an active listener (pid " + std::to_string(*owner) + ")");
    // The line above is the fixed one scripts match; this one is the next step for a person.
    write_error_line("kiv: to start it again here, stop that loop first: kiv stop " + state.params.id + " --wait");
    end_process(1);
}

// A stop request that is already there was meant for a loop that has ended since (it crashed, or
// the request came while none ran); left in place it would end this one at its first turn.
void clear_stale_stop_request(const PollState& state) {
    if (!common::entry_exists(state.stop)) return;
    common::remove_file_quietly(state.stop);
    status_line(kCheck, "STALE-STOP:" + state.params.id + " (cleared a stop request left from before this start)");
}

void reset_perch(const PollState& state) {
    if (common::entry_exists(state.ready) && !state.params.force) return;
    const Path inbox = state.perch / "inbox";
    if (const auto ec = common::create_folders(inbox)) fatal_stop("Failed to create perch/inbox", common::describe_error(ec));
    common::remove_file_quietly(state.ready);
    common::remove_message_files(inbox);
    if (auto written = common::write_home_file(state.ready, ""); !written) {
        fatal_stop("Failed to create ready file", written.error().message);
    }
    status_line(kCheck, "READY:" + state.params.id + " (vyr v1.10.15)");
}

std::string choose_session_id(const PollParams& params) {
    if (params.session_id) return *params.session_id;
    if (auto from_env = platform::env_text("KIV_SESSION_ID")) return *from_env;
    return common::generate_session_id();
}

common::PerchState choose_perch_state(const PollParams& params) {
    if (params.psyche) return common::PerchState::Psyche;
    if (params.live) return common::PerchState::Live;
    const auto previous = common::read_info_record(params.id);
    if (previous && previous->state == common::PerchState::Live) return common::PerchState::Live;
    return common::PerchState::Listener;
}

void write_record(const PollState& state) {
    const auto perch_state = choose_perch_state(state.params);
    std::optional<std::string> cwd;
    if (perch_state == common::PerchState::Live) {
        if (auto dir = platform::current_directory()) cwd = common::slash_path(*dir);
    }
    const auto record = common::new_info_record(state.params.id, state.params.mode, state.pid,
                                                choose_session_id(state.params), perch_state,
                                                common::find_host_pid(), cwd);
    common::write_info_record(state.params.id, record);
    common::add_project_history(state.params.id, common::project_names());
}

void install_interrupt_hook(PollState& state) {
    auto flag = std::make_unique<std::atomic<bool>>(false);
    state.terminated = flag.get();
    // The hook keeps the flag for the rest of the process, so the first loop hands it over for good.
    if (platform::install_interrupt_flag(*flag)) (void)flag.release();
    else state.unhooked_flag = std::move(flag);
}

void write_status_file(const PollState& state) {
    const std::string text = "STATUS:" + state.params.id + " pid=" + std::to_string(state.pid) + " mode=" + state.params.mode;
    (void)common::write_home_file(state.perch / "status", text);
}

void open_listener(PollState& state) {
    auto listener = common::bind_listener(state.params.id, std::chrono::milliseconds(state.params.interval_ms));
    if (!listener) {
        warning_line("Failed to bind: " + listener.error());
        end_process(1);
    }
    state.listener.emplace(std::move(*listener));
    // An interrupt ends the wait at once, not after the rest of a long interval. Only the loop
    // that holds the process's hook hears interrupts at all.
    if (!state.unhooked_flag) {
        if (const auto port = platform::local_port(state.listener->socket)) {
            platform::wake_on_interrupt(*port, common::wake_frame(state.listener->wake_token));
        }
    }
    common::set_idle_ready(state.params.id);
}

void scan_pulses_at_start(PollState& state) {
    if (state.params.trigger_after_secs) {
        state.trigger_at = MonoClock::now() + std::chrono::seconds(std::min<std::uint64_t>(*state.params.trigger_after_secs, 1ULL << 31));
    }
    state.spool_deadline.reset();
    state.pulse_path = pulse_file_path(state.params.id);
    auto read = read_pulse_file(state.pulse_path);
    warn_about_pulse_file(state.pulse_path, read);
    state.pulse_cache = std::move(read.entries);
    state.last_pulse_mtime = read.mtime;
    // The due ones fire from the file as it is under the writers' lock, as in every drain; its time,
    // read under that lock, stands for what the cache now mirrors. A reading taken later could be
    // that of another writer's addition, which would then be missed.
    if (has_due_entry(state.pulse_cache)) {
        const auto drain = drain_pulse_file(state.pulse_path, state.params.id);
        note_drain(state.pulse_retry, drain, MonoClock::now());
        if (drain.drained) {
            state.pulse_cache = drain.entries;
            state.last_pulse_mtime = drain.mtime;
        }
    }
    state.drop_dir = platform::current_directory();
    if (state.drop_dir) state.drop_files = dropped_file_places(*state.drop_dir, state.params.id);
}

// Held while the loop makes its perch and names itself in it: a forget of the agent then either
// finishes first (and the loop makes a fresh perch) or looks again after it and sees the loop.
// Should the lock not come (a forget that hangs), the loop starts all the same: a loop that does
// not start is worse than the rare forget it could race.
constexpr std::chrono::milliseconds kPerchLockWait{30000};

void set_up_perch(PollState& state) {
    const auto lock = common::lock_agent(state.params.id, kPerchLockWait);
    clear_stale_stop_request(state);
    reset_perch(state);
    write_record(state);
    write_status_file(state);
}

}  // namespace

void warn_about_pulse_file(const Path& path, const PulseFileRead& read) {
    if (read.problem && read.problem->code == kPulseFileUnparsable) warning_line(unparsable_pulse_file_text(path, *read.problem));
    if (read.not_pulses > 0) warning_line(not_pulses_text(path, read.not_pulses));
}

void start_up(PollState& state) {
    state.params.id = common::stored_agent_id(state.params.id);
    resolve_paths(state);
    refuse_duplicate_listener(state);
    set_up_perch(state);
    install_interrupt_hook(state);
    deliver_at_start_up(state);
    open_listener(state);
    scan_pulses_at_start(state);
}

}  // namespace vyr::kiv
