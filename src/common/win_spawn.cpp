/*
 * Prepares and starts a hand-off child and waits for it. The argument and environment helpers
 * compose what the child gets, and spawn_and_wait adds the command line and environment block
 * before passing everything to the platform layer.
 */
#include "common/win_spawn.h"

#include <cstdio>
#include <iostream>

#include "common/text.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/spawn.h"
#include "platform/unicode.h"

namespace vyr::common {

std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    if (env.empty()) return std::nullopt;
    std::u16string block;
    // The pair {"A", "1"} gives A=1 and two NULs: one ends the entry, the other ends the block.
    for (const auto& [name, value] : env) {
        block += platform::utf8_to_utf16(name);
        block += u'=';
        block += platform::utf8_to_utf16(value);
        block += u'\0';
    }
    block += u'\0';
    return block;
}

std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::pair<std::string, std::string>>& env) {
    // The child writes to the same streams; whatever we still buffer would land after its output.
    std::cout.flush();
    std::cerr.flush();
    // A null stream flushes all open C output streams, which covers output written without
    // iostreams.
    std::fflush(nullptr);
    const platform::SpawnRequest request{program, args, env, platform::build_command_line(program, args),
                                         build_environment_block(env)};
    return platform::spawn_and_wait(request);
}

std::vector<std::string> handoff_child_arguments(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> args{"poll", std::string(id), "listen"};
    // When both flags are set psyche wins; with neither, no option is added.
    if (psyche) args.emplace_back("--psyche");
    else if (live) args.emplace_back("--live");
    return args;
}

std::vector<std::pair<std::string, std::string>> handoff_child_environment() {
    auto env = platform::environment_pairs();
    // Old entries go first because appending alone would leave duplicates, for example an
    // inherited "kiv_handoff_child" beside the new name.
    std::erase_if(env, [](const auto& pair) {
        return equal_ignoring_ascii_case(pair.first, "KIV_HANDOFF_CHILD") || equal_ignoring_ascii_case(pair.first, "VYR_TRAMPOLINE_GUARD");
    });
    env.emplace_back("KIV_HANDOFF_CHILD", "1");
    env.emplace_back("VYR_TRAMPOLINE_GUARD", "1");
    return env;
}

}  // namespace vyr::common
