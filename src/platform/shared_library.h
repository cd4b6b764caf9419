#pragma once
// A shared library loaded when a command first needs it. A dependency that only one command uses
// (the fleet's NATS client, with TLS and its own libraries behind it) is not linked: the loader
// would map and relocate it at every start of the program, which costs more than most commands do.
#include <expected>
#include <string>

#include "platform/error.h"

namespace vyr::platform {

/// A loaded library. It stays loaded until the process ends: its threads and callbacks may
/// outlive any one caller.
struct SharedLibrary {
    void* handle = nullptr;
};

/// Loads the library by its file name (the loader's usual search); the error names why not.
std::expected<SharedLibrary, Error> load_shared_library(const std::string& name);

/// The address of an exported function or object; null when the library has none of that name.
void* library_symbol(const SharedLibrary& library, const char* name);

}  // namespace vyr::platform
