#pragma once
// Which process is the coding host this agent runs under: recorded as parent_pid in info.json.
#include <cstdint>
#include <optional>

#include "platform/process.h"

namespace vyr::common {

/// The nearest ancestor of self (at most ten generations up) whose executable name, lowercased,
/// contains "claude"; else self's immediate parent; none when self or its parent is unknown.
std::optional<std::uint32_t> find_host_pid_in(const platform::ProcessTable& table, std::uint32_t self);

/// find_host_pid_in on the current process's ancestors as they are now; none when the process
/// table cannot be read.
std::optional<std::uint32_t> find_host_pid();

}  // namespace vyr::common
