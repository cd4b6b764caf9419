#include "platform/shared_library.h"

#include "platform/win32_text.h"

namespace vyr::platform {

std::expected<SharedLibrary, Error> load_shared_library(const std::string& name) {
    // Only the system folders and the program's own: never the current folder, which may be a
    // project folder full of outside files.
    HMODULE module = LoadLibraryExW(widen(name).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        const DWORD code = GetLastError();
        return std::unexpected(Error{static_cast<int>(code), name + ": " + error_text(code)});
    }
    return SharedLibrary{module};
}

void* library_symbol(const SharedLibrary& library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

}  // namespace vyr::platform
