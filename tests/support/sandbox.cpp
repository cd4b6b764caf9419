/*
 * Gives a test its own folder and environment and undoes both when the objects go out of scope.
 * `SandboxHome` joins the two: its folder is declared before its environment, so the variables are
 * put back before the folder is removed.
 */
#include "support/sandbox.h"

#include <atomic>
#include <stdexcept>

#include "common/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::test {

ScopedEnv::~ScopedEnv() {
    // Newest first, so the oldest value wins. With A at "1", setting "2" and then "3" saves "1"
    // and "2"; undoing writes "2", then "1".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) platform::set_env(it->first, *it->second);
        else platform::unset_env(it->first);
    }
}

void ScopedEnv::keep(const std::string& name) {
    // Save raw presence; a variable that was set keeps the text we could read of it.
    std::optional<std::string> old;
    if (platform::env_is_set(name)) old = platform::env_text(name).value_or("");
    saved_.emplace_back(name, old);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    // The old value must be saved before it is overwritten.
    keep(name);
    platform::set_env(name, value);
}

void ScopedEnv::unset(const std::string& name) {
    keep(name);
    platform::unset_env(name);
}

TempDir::TempDir() {
    // Tells apart folders made by one process at the same clock reading.
    static std::atomic<unsigned> counter{0};
    const std::string name = "vyr-test-" + std::to_string(platform::current_pid()) + "-" +
                             common::unix_nanos_text() + "-" + std::to_string(counter++);
    path_ = platform::temp_folder() / name;
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SandboxHome::SandboxHome() {
    env_.set("VYR_HOME", platform::path_to_utf8(dir_.path() / "vyr"));
    // A caller's own sender and log size must not change what the tests see.
    env_.unset("KIV_ID");
    env_.unset("VYR_LOG_MAX");
}

std::string slurp(const std::filesystem::path& path) { return platform::read_file(path).value_or(""); }

void spit(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    if (!platform::write_file(path, bytes)) throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
}

}  // namespace vyr::test
