#pragma once
// Children that run as an unprivileged user (nobody), for homes that such a user cannot reach:
// tests run as root, whom no permission stops. Linux only (setpriv); elsewhere the tests skip.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/kiv_child.h"

namespace vyr::test {

/// Why children cannot be started as nobody here, or none when they can.
std::optional<std::string> cannot_run_as_nobody();

/// Runs kiv as nobody to its end.
KivResult run_kiv_as_nobody(const std::vector<std::string>& args, const KivOptions& options = {});

/// Starts this test executable as nobody, running only "<suite>.DISABLED_<name>".
std::unique_ptr<KivChild> start_worker_as_nobody(const std::string& suite, const std::string& name, const EnvChanges& env);

/// Gives the folder and everything under it to nobody.
void give_to_nobody(const std::filesystem::path& folder);

}  // namespace vyr::test
