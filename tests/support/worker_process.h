#pragma once
// A second process that plays another writer: the test executable runs one of its own disabled
// tests again as a child, steered by environment variables the parent passes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/kiv_child.h"

namespace vyr::test {

/// Starts this executable running only the test "<suite>.DISABLED_<name>", with the changes to
/// its environment. Its streams are collected like a kiv child's.
/// The environment changes with GoogleTest's sharding settings removed, for a child that runs one
/// test of this program.
EnvChanges without_sharding(EnvChanges env);

std::unique_ptr<KivChild> start_worker(const std::string& suite, const std::string& name, const EnvChanges& env);

/// Starts one worker per name, each told its name (VYR_TEST_WORKER) and the path of the start
/// signal (VYR_TEST_GO) that it waits for before it begins.
std::vector<std::unique_ptr<KivChild>> start_workers(const std::string& suite, const std::string& name,
                                                     const std::vector<std::string>& names, const std::string& go);

/// Waits for every worker to end; one that does not end in time or ends with a failure fails the
/// test, with its output.
void expect_workers_succeed(const std::vector<std::unique_ptr<KivChild>>& workers,
                            const std::vector<std::string>& names, int timeout_ms);

/// In a worker: the variable the parent passed; none when the test runs in the ordinary way.
std::optional<std::string> worker_setting(const std::string& name);

/// In a worker: waits until the file at the UTF-8 path exists, the parent's signal that all
/// workers may begin at once; false when it has not appeared within the limit.
bool wait_for_start_signal(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace vyr::test
