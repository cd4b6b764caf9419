#include "common/win_spawn.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

bool same_ascii_name(std::string_view a, std::string_view b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return std::ranges::equal(a, b, [&](char x, char y) {
        return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
    if (env.empty()) return std::nullopt;
    std::u16string block;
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
    std::fflush(nullptr);
    const platform::SpawnRequest request{program, args, env, platform::build_command_line(program, args),
                                         build_environment_block(env)};
    return platform::spawn_and_wait(request);
}

std::vector<std::string> handoff_child_arguments(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> args{"poll", std::string(id), "listen"};
    if (psyche) args.emplace_back("--psyche");
    else if (live) args.emplace_back("--live");
    return args;
}

std::vector<std::pair<std::string, std::string>> handoff_child_environment() {
    auto env = platform::environment_pairs();
    std::erase_if(env, [](const auto& pair) {
        return same_ascii_name(pair.first, "KIV_HANDOFF_CHILD") || same_ascii_name(pair.first, "VYR_TRAMPOLINE_GUARD");
    });
    env.emplace_back("KIV_HANDOFF_CHILD", "1");
    env.emplace_back("VYR_TRAMPOLINE_GUARD", "1");
    return env;
}

}  // namespace vyr::common
