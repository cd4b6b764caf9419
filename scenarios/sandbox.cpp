/*
 * Gives scenarios a private home folder, unique agent ids, a background poll loop and a way to see
 * that a timed pulse fired. The sandbox works through process-wide environment variables, so it
 * has to be set up before a scenario uses paths or starts a loop. The watch learns of a firing
 * only from what the loop leaves on disk: an emptied pulse file or a spooled message.
 */
#include "scenarios/sandbox.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "platform/error.h"
#include "common/kivery.h"
#include "common/spool.h"
#include "common/text.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/poll.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::kiv {
namespace {

// Not the loop's own line writer: a failed write there is a fatal stop, which must not escape
// the thread that is reporting why it ended.
void report_thread_end(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool pulse_file_drained(std::string_view id) {
    const common::Path path = pulse_file_path(id);
    // A missing file does not count as drained. An unreadable one becomes empty text below, which
    // differs from "[]" and so does not count either.
    if (!common::entry_exists(path)) return false;
    const std::string text = platform::read_file(path).value_or("");
    return trim_white_space(text) == "[]";
}

bool pulse_spooled(std::string_view id, const common::Path& kivery) {
    const auto rows = common::peek_messages(id, kivery);
    // A failed peek means "not seen yet"; wait_for_fire simply looks again in its next round.
    if (!rows) return false;
    for (const auto& row : *rows) {
        if (row.body.starts_with("TIMED PULSE ")) return true;
    }
    return false;
}

}  // namespace

// Process id 42 and time text "1700" give "vyr-18.7.1-test-42-1700".
std::string sandbox_root_name(std::uint32_t pid, std::string_view unix_nanos) {
    return "vyr-18.7.1-test-" + std::to_string(pid) + "-" + std::string(unix_nanos);
}

std::filesystem::path build_sandbox() {
    const auto root = platform::temp_folder() /
                      platform::path_from_utf8(sandbox_root_name(platform::current_pid(), common::unix_nanos_text()));
    const auto home = root / "vyr";
    // Failures are left to the library: its own folder creation stops with a clear message.
    (void)common::create_folders(root);
    (void)common::create_folders(home);
    platform::set_env("HOME", platform::path_to_utf8(root));
    platform::set_env("USERPROFILE", platform::path_to_utf8(root));
    platform::set_env("VYR_HOME", platform::path_to_utf8(home));
    platform::set_env("VYR_TRAMPOLINE_GUARD", "1");
    return root;
}

void setup_sandbox() {
    static std::once_flag once;
    // Scenarios run at the same time in one process. Later callers block until the first has
    // finished, so none goes on with a half-set environment.
    std::call_once(once, [] { build_sandbox(); });
}

std::string make_agent_id(std::string_view prefix) {
    return std::string(prefix) + "-" + std::to_string(platform::current_pid()) + "-" + common::unix_nanos_text();
}

void cleanup_agent(std::string_view id) {
    // The error_code overloads keep a missing file or folder from throwing, so this can run before
    // an agent has any files.
    std::error_code ec;
    std::filesystem::remove(pulse_file_path(id), ec);
    std::filesystem::remove_all(common::perch_dir(id), ec);
}

std::thread start_guarded_thread(std::function<void()> work) {
    try {
        // An exception leaving a thread function would terminate the process and every other
        // scenario with it. The outer catch covers only a failure to create the thread.
        return std::thread([work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& error) {
                report_thread_end(error.what());
            } catch (...) {
                report_thread_end("thread ended by an exception that is not a std::exception");
            }
        });
    } catch (const std::system_error& error) {
        fatal_stop("failed to spawn thread", error.what());
    }
}

std::thread spawn_poll_thread(const std::string& id) {
    // The id is captured by copy because callers detach the thread, and the loop may outlive their
    // string.
    return start_guarded_thread([id] {
        run_poll(id, "msg", /*force=*/true, /*live=*/true, /*psyche=*/false, /*interval_ms=*/500,
                 /*session_id=*/std::nullopt, /*trigger_after_secs=*/30, /*once=*/false);
    });
}

// Add the pulse before calling this, as a pulse file already holding "[]" counts as fired. Either
// sign is enough, checked about every 200 ms; a zero timeout returns false without looking.
bool wait_for_fire(std::string_view id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const common::Path kivery = common::kivery_dir();
    while (std::chrono::steady_clock::now() < deadline) {
        if (pulse_file_drained(id)) return true;
        if (pulse_spooled(id, kivery)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace vyr::kiv
