#pragma once
// Runs a helper program to its end and keeps what it printed (git, to name a project).
#include <optional>
#include <string>
#include <vector>

namespace vyr::platform {

/// How a captured run ended: its exit status (128 + signal after a POSIX signal) and its output.
struct CaptureResult {
    int status = 0;
    std::string out;
};

/// Starts the program, found through PATH, with the arguments passed one by one (never through
/// a shell), standard input empty, standard error discarded, no console window; waits without a
/// time limit. None when the program cannot be started.
std::optional<CaptureResult> run_and_capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace vyr::platform
