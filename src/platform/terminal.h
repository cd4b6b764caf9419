#pragma once
// Whether a standard stream is a person's terminal, which decides whether kiv may colour it.
namespace vyr::platform {

enum class StdStream { out, err };

/// True when the stream is a terminal that shows ANSI colour sequences (on Windows a console in
/// which virtual-terminal processing is, or could be switched, on); false for pipes and files.
bool is_colour_terminal(StdStream stream);

/// True when standard input is a person's terminal (a console on Windows), so a question may be
/// asked there; false for pipes, files and the null device.
bool stdin_is_terminal();

}  // namespace vyr::platform
