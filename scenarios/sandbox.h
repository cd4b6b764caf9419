#pragma once
// What the scenarios share: one sandbox home per process, fresh agents, a poll loop on a thread
// of its own, and the watch for proof that a pulse fired.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"

namespace vyr::kiv {

/// "vyr-18.7.1-test-<pid>-<unix nanoseconds>", the sandbox root's folder name.
std::string sandbox_root_name(std::uint32_t pid, std::string_view unix_nanos);

/// Creates a sandbox root in the temporary folder with its "vyr" home (failures ignored) and points
/// HOME, USERPROFILE, VYR_HOME and VYR_TRAMPOLINE_GUARD at it, in that order. Returns the root.
std::filesystem::path build_sandbox();

/// build_sandbox once per process; concurrent callers wait until the first one has finished.
void setup_sandbox();

/// "<prefix>-<pid>-<unix nanoseconds>".
std::string make_agent_id(std::string_view prefix);

/// Removes the agent's pulse file, then its perch folder with everything in it; failures ignored.
void cleanup_agent(std::string_view id);

/// Starts a thread running the work; a fatal stop (or any other exception) that escapes it is
/// written to standard error and ends only that thread. A thread that cannot be started is the
/// fatal stop "failed to spawn thread".
std::thread start_guarded_thread(std::function<void()> work);

/// A guarded thread running the agent's poll loop as the scenarios need it: mode "msg", forced,
/// live, 500 ms interval, no session id, a 30 s trigger, not once.
std::thread spawn_poll_thread(const std::string& id);

/// The text without leading and trailing white space (the Unicode White_Space characters).
using common::trim_white_space;

/// True once the agent's pulse file reads "[]" or its spool holds a "TIMED PULSE " message; looks
/// at once, then every 200 ms until the time-out has passed.
bool wait_for_fire(std::string_view id, std::chrono::milliseconds timeout);

}  // namespace vyr::kiv
