#include "platform/console.h"

namespace vyr::platform {

void use_binary_std_streams() {}

}  // namespace vyr::platform

namespace vyr::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace vyr::platform
