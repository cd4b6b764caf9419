#pragma once
// Writing the files of the home (markers, status, info.json, the message log) without ever
// reaching through a symbolic link planted at one of their names to the file it points at.
#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"

namespace vyr::common {

/// Creates or truncates the file and writes the bytes. A symbolic link found at the path is named
/// in a warning on standard error and replaced by a plain file; its target is left as it was.
std::expected<void, Error> write_home_file(const Path& path, std::string_view bytes);

/// Appends as platform::append_to_file does, with links handled as write_home_file does.
std::expected<std::uint64_t, Error> append_home_file(const Path& path, std::string_view bytes);

}  // namespace vyr::common
