/*
 * Ignores SIGPIPE for the whole process, so that a write to a closed pipe returns EPIPE, and
 * copies argv unchanged.
 */
#include "platform/console.h"

#include <csignal>

namespace vyr::platform {

void prepare_std_streams() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vyr::platform

namespace vyr::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace vyr::platform
