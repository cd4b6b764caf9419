#pragma once

namespace vyr::common {

/// True while VYR_TRACE is set to valid Unicode other than "" and "0". Read at every call,
/// so a change inside the running process shows at the next trace line.
bool trace_enabled();

}  // namespace vyr::common
