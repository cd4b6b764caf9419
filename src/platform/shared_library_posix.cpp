#include "platform/shared_library.h"

#include <dlfcn.h>

namespace vyr::platform {

std::expected<SharedLibrary, Error> load_shared_library(const std::string& name) {
    // RTLD_NOW: a library missing a function we bind fails here, not at some later call.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(Error{0, why ? why : name + ": cannot be loaded"});
    }
    return SharedLibrary{handle};
}

void* library_symbol(const SharedLibrary& library, const char* name) { return dlsym(library.handle, name); }

}  // namespace vyr::platform
