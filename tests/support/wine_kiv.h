#pragma once
// The Windows kiv.exe run from a Linux test program through Wine. Wine takes a program's time zone
// from TZ in the Unix environment of the process that starts it, so only a Linux parent can give
// each Windows child a zone of its own: a Windows parent's TZ never reaches its children (measured
// with Wine 8: their zone stays the parent's).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/kiv_child.h"

namespace vyr::test {

/// The Unix path as a Windows program sees it: Wine's drive Z: is the root of the Unix tree.
std::string windows_path(const std::filesystem::path& path);

/// The kiv.exe that VYR_WINDOWS_KIV names, or none when it names none (the suite then runs the
/// Linux kiv beside it).
std::optional<std::filesystem::path> windows_kiv_program();

/// The options for kiv.exe through Wine: the program is Wine's loader, and the home and profile
/// folders among the changes are given as Windows paths.
KivOptions through_wine(KivOptions options);

/// The arguments with kiv.exe in front, for Wine's loader.
std::vector<std::string> wine_kiv_args(std::vector<std::string> args);

}  // namespace vyr::test
