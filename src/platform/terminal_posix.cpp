/*
 * Answers both terminal questions with isatty, where any result but 1 counts as no.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace vyr::platform {

bool is_colour_terminal(StdStream stream) {
    return isatty(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace vyr::platform
