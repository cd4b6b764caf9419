#pragma once
// The standard streams as byte streams.
#include <string_view>

namespace vyr::platform {

/// Puts standard input, output and error in binary mode, so a line feed stays one byte and
/// nothing is translated on the way out; on POSIX a reader that went away makes a write fail
/// (a fatal stop naming the stream) instead of killing the process with SIGPIPE.
/// Called once at the start of a program.
void prepare_std_streams();

}  // namespace vyr::platform

#include <string>
#include <vector>

namespace vyr::platform {

/// The program's arguments as UTF-8 (on Windows taken from the wide command line, not the ANSI argv).
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace vyr::platform
