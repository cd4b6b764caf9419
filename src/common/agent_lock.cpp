/*
 * Derives an agent's lock file from its pulse file and takes the lock, making the folder first
 * because the lock file lives in it.
 */
#include "common/agent_lock.h"

#include "platform/files.h"

namespace vyr::common {

Path agent_lock_beside(const Path& pulse_file) { return Path(pulse_file) += ".lock"; }

std::expected<platform::FileLock, Error> lock_agent(std::string_view id, std::chrono::milliseconds limit) {
    const Path folder = home_root() / "pulses";
    if (!entry_exists(folder)) {
        if (const auto ec = create_folders(folder)) return std::unexpected(Error{ec.value(), describe_error(ec)});
    }
    // The suffix is added as text, so an id with a dot keeps it: "a.b" locks "a.b.json.lock".
    return platform::lock_file(agent_lock_beside(folder / platform::path_from_utf8(std::string(id) + ".json")), limit);
}

}  // namespace vyr::common
