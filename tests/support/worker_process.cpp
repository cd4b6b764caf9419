/*
 * Runs the test program again as child processes, each limited by a filter to one disabled test,
 * and checks how they end. The parent starts the workers, gives the start signal by making a file
 * appear, and then collects their exit statuses; the worker side reads its settings from the
 * environment and polls for that file.
 */
#include "support/worker_process.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/kivery.h"
#include "platform/env.h"
#include "platform/files.h"

namespace vyr::test {

EnvChanges without_sharding(EnvChanges env) {
    // A sharded run's settings would make the worker skip its one test when that test falls in
    // another shard, and the worker would "succeed" without doing its work.
    env.emplace_back("GTEST_TOTAL_SHARDS", std::nullopt);
    env.emplace_back("GTEST_SHARD_INDEX", std::nullopt);
    return env;
}

std::unique_ptr<KivChild> start_worker(const std::string& suite, const std::string& name, const EnvChanges& env) {
    const auto self = platform::current_executable();
    if (!self) throw std::runtime_error("cannot find the test executable's own path");
    KivOptions options;
    options.env = without_sharding(env);
    options.program = *self;
    // GoogleTest passes over DISABLED_ tests unless this flag is given, so worker bodies stay out
    // of an ordinary run.
    return std::make_unique<KivChild>(
        std::vector<std::string>{"--gtest_also_run_disabled_tests", "--gtest_filter=" + suite + ".DISABLED_" + name},
        options);
}

std::vector<std::unique_ptr<KivChild>> start_workers(const std::string& suite, const std::string& name,
                                                     const std::vector<std::string>& names, const std::string& go) {
    std::vector<std::unique_ptr<KivChild>> workers;
    for (const auto& worker : names) {
        workers.push_back(start_worker(suite, name, {{"VYR_TEST_WORKER", worker}, {"VYR_TEST_GO", go}}));
    }
    return workers;
}

void expect_workers_succeed(const std::vector<std::unique_ptr<KivChild>>& workers,
                            const std::vector<std::string>& names, int timeout_ms) {
    // The names run parallel to the workers, so there must be at least as many of them.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // The time-out is per worker, waited for in turn: three workers at 1000 ms can take about
        // three seconds.
        const auto status = workers[i]->wait_exit(timeout_ms);
        EXPECT_TRUE(status) << names[i] << " did not finish";
        if (status) EXPECT_EQ(*status, 0) << names[i] << "\n" << workers[i]->out() << workers[i]->err();
    }
}

std::optional<std::string> worker_setting(const std::string& name) { return platform::env_text(name); }

bool wait_for_start_signal(const std::string& path, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The file is looked for before the clock, so a signal already present counts even with a
    // limit of zero.
    while (!common::entry_exists(platform::path_from_utf8(path))) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vyr::test
