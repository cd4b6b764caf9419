#include "platform/env.h"
#include "platform/data_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/idle_turn.h"
#include "platform/unicode.h"

extern char** environ;

namespace vyr::platform {

namespace {

// What getenv answers, found by walking the block here: the trace switch is read at each trace
// point of an idle turn, and getenv with its string helpers runs on four pages of the C library
// that the turn touches nowhere else, each a miss after the turn's sleep.
VYR_IDLE_TURN const char* environment_value(const char* name) {
    if (name[0] == '\0') return nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        std::size_t i = 0;
        while (name[i] != '\0' && text[i] == name[i]) ++i;
        if (name[i] == '\0' && text[i] == '=') return text + i + 1;
    }
    return nullptr;
}

}  // namespace

VYR_IDLE_TURN std::optional<std::string> env_text(const std::string& name) {
    const char* value = environment_value(name.c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool env_is_set(const std::string& name) { return environment_value(name.c_str()) != nullptr; }

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        throw std::runtime_error("failed to set environment variable `" + name + "` to `" + value +
                                 "`: " + std::strerror(errno));
    }
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> environment_pairs() {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = lossy_utf8(*entry);
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        pairs.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
    return pairs;
}

DataHomeConvention data_home_convention() { return DataHomeConvention::xdg_data_home; }

}  // namespace vyr::platform
