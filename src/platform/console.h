#pragma once
// The standard streams as byte streams.
#include <string_view>

namespace vyr::platform {

/// Puts standard input, output and error in binary mode, so a line feed stays one byte
/// and nothing is translated on the way out. Called once at the start of a program.
void use_binary_std_streams();

}  // namespace vyr::platform

#include <string>
#include <vector>

namespace vyr::platform {

/// The program's arguments as UTF-8 (on Windows taken from the wide command line, not the ANSI argv).
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace vyr::platform
