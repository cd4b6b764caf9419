/*
 * Splits a command line with the shell's parser and returns the parts as UTF-8.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32_text.h"

namespace vyr::platform {

std::optional<std::vector<std::string>> split_windows_command_line(const std::u16string& command_line) {
    // Going through c_str() drops the NUL that build_command_line leaves as its last element.
    const std::u16string text(command_line.c_str());
    int count = 0;
    wchar_t** parts = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(text.c_str()), &count);
    if (parts == nullptr) return std::nullopt;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(parts[i]));
    // The pointers and their strings share one block, so one call frees them.
    LocalFree(parts);
    return args;
}

}  // namespace vyr::platform
