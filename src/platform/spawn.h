#pragma once
// Starting a child on this process's own standard streams and waiting for it: the OS half of
// the hand-off. The portable half (command line, environment block, which child) is
// common/win_spawn.h.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace vyr::platform {

/// File name of the agent program inside an install folder: "kiv.exe" on Windows, "kiv" elsewhere.
std::string_view installed_program_name();

/// One child to start. Windows starts it from command_line and environment_block; POSIX from
/// program, args and environment. The caller fills both forms.
struct SpawnRequest {
    Path program;
    std::vector<std::string> args;
    /// Empty: the child inherits this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    /// UTF-16 command line ending in its NUL.
    std::u16string command_line;
    /// UTF-16 environment block with its closing NUL; none when the environment list is empty.
    std::optional<std::u16string> environment_block;
};

/// Starts the child inheriting only the three standard streams, blocks until it ends, and
/// returns its exit status (POSIX: a death by signal is 128 + the signal; Windows: STILL_ACTIVE
/// reads as -1) or a one-line error text when it could not be started.
std::expected<int, std::string> spawn_and_wait(const SpawnRequest& request);

/// Test aid: the file descriptors open in this process, ascending; none where the platform has
/// no descriptors to inherit (Windows passes an explicit handle list).
std::optional<std::vector<int>> open_descriptors();

/// Test aid: puts this process into a job that refuses break-away, so a child started with
/// CREATE_BREAKAWAY_FROM_JOB is refused. False where there are no jobs or it fails.
bool join_job_without_breakaway();

}  // namespace vyr::platform
