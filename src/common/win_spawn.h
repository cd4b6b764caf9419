#pragma once
// Starting the hand-off child: it runs on this process's standard streams, inherits no other
// handle or descriptor, gets the environment we compose, and we wait for its exit status.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::common {

/// The Windows environment block: "name=value" NUL per pair in the given order, then one more
/// NUL. None for an empty list (the child then inherits ours).
std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env);

/// Starts the program with the arguments and the environment (empty: inherit ours), blocks
/// until it ends, and returns its exit status or the reason it could not be started.
std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::pair<std::string, std::string>>& env);

/// What a hand-off child is started with: poll <id> listen, then --psyche or else --live.
std::vector<std::string> handoff_child_arguments(std::string_view id, bool live, bool psyche);

/// Our environment without any KIV_HANDOFF_CHILD or VYR_TRAMPOLINE_GUARD (names compared
/// ignoring ASCII case), then each of the two set to "1", once.
std::vector<std::pair<std::string, std::string>> handoff_child_environment();

}  // namespace vyr::common
