#pragma once
// One lock per agent, on the file "pulses/<id>.json.lock": the pulse file's writers take it for
// every rewrite, a sender takes it to queue in the spool of an agent that does not listen, a poll
// loop takes it while it sets up its perch, and forget holds it while it looks again and removes
// the agent. So a forget and any of those writers come one after the other, never interleaved.
#include <chrono>
#include <expected>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"
#include "platform/file_lock.h"

namespace vyr::common {

/// "<pulse file>.lock" beside a pulse file.
Path agent_lock_beside(const Path& pulse_file);

/// Takes the agent's lock, <pulses>/<id>.json.lock, waiting at most `limit` while another holds it
/// (error kLockWaitExpired). A pulses folder that is missing is made; one that cannot be made is an
/// error like any other, never a fatal stop: a sender may go on without a lock nobody can take.
std::expected<platform::FileLock, Error> lock_agent(std::string_view id, std::chrono::milliseconds limit);

}  // namespace vyr::common
