#pragma once
// One lock per agent, on the file "pulses/<id>.json.lock": the pulse file's writers take it for
// every rewrite, a sender takes it to queue in the spool of an agent that does not listen, a poll
// loop takes it while it sets up its perch, and forget holds it while it looks again and removes
// the agent. So a forget and any of those writers come one after the other, never interleaved.
#include <chrono>
#include <expected>
#include <string_view>

#include "common/error.h"
#include "common/kivery.h"
#include "platform/file_lock.h"

namespace vyr::common {

/// "<pulse file>.lock" beside a pulse file.
Path agent_lock_beside(const Path& pulse_file);

/// <pulses>/<id>.json.lock (the pulses folder is created when missing).
Path agent_lock_path(std::string_view id);

/// Takes the agent's lock, waiting at most `limit` while another holds it.
std::expected<platform::FileLock, Error> lock_agent(std::string_view id, std::chrono::milliseconds limit);

}  // namespace vyr::common
