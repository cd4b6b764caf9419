#include "common/home_files.h"

#include <cstdio>
#include <string>

#include "platform/files.h"

namespace vyr::common {
namespace {

// Removing the link removes only the link. A link planted again at once makes the second try
// fail: the caller then sees kIsLink, and still nothing was written through it.
void replace_link(const Path& path) {
    const std::string line = "\u26A0 " + platform::path_to_utf8(path) +
                             " is a symbolic link: not followed; replaced by a plain file, its target left alone\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    (void)platform::remove_file(path);
}

template <typename Write>
auto without_links(const Path& path, Write write) {
    auto result = write();
    if (result || result.error().code != platform::kIsLink) return result;
    replace_link(path);
    return write();
}

}  // namespace

std::expected<void, Error> write_home_file(const Path& path, std::string_view bytes) {
    return without_links(path, [&] { return platform::write_file(path, bytes); });
}

std::expected<std::uint64_t, Error> append_home_file(const Path& path, std::string_view bytes) {
    return without_links(path, [&] { return platform::append_to_file(path, bytes); });
}

}  // namespace vyr::common
