/*
 * Reads and changes this process's environment through the wide Win32 calls, converting between
 * UTF-8 and UTF-16 on the way. Both env_text and env_is_set go through read_wide, which keeps a
 * variable that is set but empty apart from one that is unset. The listing walks the system's
 * block directly instead.
 */
#include "platform/env.h"
#include "platform/data_home.h"

#include <windows.h>

#include <stdexcept>

#include "platform/idle_turn.h"
#include "platform/unicode.h"
#include "platform/win32_text.h"

namespace vyr::platform {
namespace {

// Reads the raw UTF-16 value; false when the variable is unset.
bool read_wide(const std::string& name, std::wstring& value) {
    const std::wstring wname = widen(name);
    // A successful read of an empty value may leave the error code alone, so a stale "not found"
    // from an earlier call would make it look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) {
        // An empty value reports a size of 1 on some systems and 0 with no error on others.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value.clear();
        return true;
    }
    value.assign(size, L'\0');
    size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    // The first call counts the terminator, the second does not: "abc" gives 4, then 3, and this
    // cuts the spare NUL.
    value.resize(size);
    return true;
}

}  // namespace

VYR_IDLE_TURN std::optional<std::string> env_text(const std::string& name) {
    std::wstring value;
    if (!read_wide(name, value)) return std::nullopt;
    std::string out;
    // A value that fails conversion also gives none, although env_is_set still reports that
    // variable as set.
    if (!utf16_to_utf8(as_u16(value), out)) return std::nullopt;
    return out;
}

bool env_is_set(const std::string& name) {
    std::wstring value;
    return read_wide(name, value);
}

void set_env(const std::string& name, const std::string& value) {
    if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
        throw std::runtime_error("failed to set environment variable `" + name + "` to `" + value +
                                 "`: " + last_error_text());
    }
}

void unset_env(const std::string& name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::vector<std::pair<std::string, std::string>> environment_pairs() {
    std::vector<std::pair<std::string, std::string>> pairs;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return pairs;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Entries such as "=C:=C:\dir" keep their leading '=' as part of the name.
        const auto eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        // "=C:=C:\dir" splits at index 3 into "=C:" and "C:\dir".
        pairs.emplace_back(lossy_utf16_to_utf8(as_u16(text.substr(0, eq))),
                           lossy_utf16_to_utf8(as_u16(text.substr(eq + 1))));
    }
    // Freed only after the loop, since entry and text point into the block.
    FreeEnvironmentStringsW(block);
    return pairs;
}

DataHomeConvention data_home_convention() { return DataHomeConvention::windows_local_app_data; }

}  // namespace vyr::platform
