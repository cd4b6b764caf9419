#pragma once
// Helpers shared by the Win32 bodies only; never included by portable code.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/unicode.h"

namespace vyr::platform {

inline std::u16string_view as_u16(std::wstring_view w) {
    return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

inline std::wstring as_wide(std::u16string_view u) { return {reinterpret_cast<const wchar_t*>(u.data()), u.size()}; }

inline std::wstring widen(std::string_view utf8) { return as_wide(utf8_to_utf16(utf8)); }

inline std::string narrow(std::wstring_view w) { return lossy_utf16_to_utf8(as_u16(w)); }

/// The system's text for an error code, without the trailing line break.
inline std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = len ? narrow(std::wstring_view(buffer, len)) : std::string("error");
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

inline std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace vyr::platform
