/*
 * Turns the options and arguments of a directly started kiv into those of a Windows kiv.exe run by
 * Wine's loader. The loader becomes the program and kiv.exe its first argument, so through_wine
 * and wine_kiv_args belong together in one start.
 */
#include "support/wine_kiv.h"

#include <algorithm>
#include <stdexcept>

#include "platform/env.h"

namespace vyr::test {

std::string windows_path(const std::filesystem::path& path) {
    std::string text = "Z:" + path.string();
    std::ranges::replace(text, '/', '\\');
    return text;
}

std::optional<std::filesystem::path> windows_kiv_program() {
    const auto kiv = platform::env_text("VYR_WINDOWS_KIV");
    if (!kiv || kiv->empty()) return std::nullopt;
    return std::filesystem::path(*kiv);
}

KivOptions through_wine(KivOptions options) {
    for (auto& [name, value] : options.env) {
        // An entry without a value has no path to translate; a home of "/tmp/h" becomes
        // "Z:\tmp\h".
        if (value && (name == "VYR_HOME" || name == "USERPROFILE")) value = windows_path(*value);
    }
    options.env.emplace_back("WINEDEBUG", "-all");
    options.program = "/usr/lib/wine/wine64";
    return options;
}

std::vector<std::string> wine_kiv_args(std::vector<std::string> args) {
    const auto kiv = windows_kiv_program();
    if (!kiv) throw std::runtime_error("VYR_WINDOWS_KIV names no Windows kiv.exe");
    args.insert(args.begin(), kiv->string());
    return args;
}

}  // namespace vyr::test
