#pragma once
// The process environment. On Windows it is the process block (not the C runtime's copy),
// so what a child process inherits and what this process reads are the same.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyr::platform {

/// The variable's value as UTF-8; none when it is unset or its value is not valid Unicode.
std::optional<std::string> env_text(const std::string& name);

/// True when the variable is set with any value, the empty one and invalid Unicode included.
bool env_is_set(const std::string& name);

/// Sets a variable. A refusal throws std::runtime_error naming the variable, the value and the cause.
void set_env(const std::string& name, const std::string& value);

/// Removes a variable; an unset one is left as it is.
void unset_env(const std::string& name);

/// Every variable as (name, value) in the order the platform lists them; invalid text is replaced.
std::vector<std::pair<std::string, std::string>> environment_pairs();

}  // namespace vyr::platform
