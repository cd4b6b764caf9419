/*
 * Copies both views into one string before throwing: "open" and "denied" give "open: denied".
 */
#include "platform/error.h"

namespace vyr {

void fatal_stop(std::string_view text, std::string_view cause) {
    std::string message(text);
    message += ": ";
    message += cause;
    throw FatalStop(message);
}

}  // namespace vyr
