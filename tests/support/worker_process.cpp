#include "support/worker_process.h"

#include <stdexcept>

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

}  // namespace vyr::test
