/*
 * Asks Windows for the DNS host name in UTF-16 and narrows exactly the characters the call
 * counted.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/win32_text.h"

namespace vyr::platform {

std::optional<std::string> host_name() {
    wchar_t buffer[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return std::nullopt;
    return narrow(std::wstring_view(buffer, size));
}

}  // namespace vyr::platform
