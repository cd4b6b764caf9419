/*
 * Decides from the environment whether tracing is on, keeping no cached answer between calls.
 */
#include "common/trace.h"

#include "platform/idle_turn.h"
#include "platform/env.h"

namespace vyr::common {

VYR_IDLE_TURN bool trace_enabled() {
    const auto value = platform::env_text("VYR_TRACE");
    return value && !value->empty() && *value != "0";
}

}  // namespace vyr::common
