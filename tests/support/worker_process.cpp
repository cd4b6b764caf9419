#include "support/worker_process.h"

#include <stdexcept>
#include <thread>

#include "common/kivery.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vyr::test {

std::unique_ptr<KivChild> start_worker(const std::string& suite, const std::string& name, const EnvChanges& env) {
    const auto self = platform::current_executable();
    if (!self) throw std::runtime_error("cannot find the test executable's own path");
    KivOptions options;
    options.env = env;
    options.program = *self;
    return std::make_unique<KivChild>(
        std::vector<std::string>{"--gtest_also_run_disabled_tests", "--gtest_filter=" + suite + ".DISABLED_" + name},
        options);
}

std::optional<std::string> worker_setting(const std::string& name) { return platform::env_text(name); }

bool wait_for_start_signal(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!common::entry_exists(platform::path_from_utf8(path))) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vyr::test
