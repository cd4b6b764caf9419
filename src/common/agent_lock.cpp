#include "common/agent_lock.h"

#include "platform/files.h"

namespace vyr::common {

Path agent_lock_beside(const Path& pulse_file) { return Path(pulse_file) += ".lock"; }

Path agent_lock_path(std::string_view id) {
    return agent_lock_beside(pulses_dir() / platform::path_from_utf8(std::string(id) + ".json"));
}

std::expected<platform::FileLock, Error> lock_agent(std::string_view id, std::chrono::milliseconds limit) {
    return platform::lock_file(agent_lock_path(id), limit);
}

}  // namespace vyr::common
