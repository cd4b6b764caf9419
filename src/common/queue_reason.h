#pragma once
// Why a message for an agent that did not take it from the wire waits in its spool, as its
// sender tells a person: the agent works on an earlier message, has ended, never ran in this
// home, or is registered but could not be reached.
#include <optional>
#include <string_view>

#include "common/kivery.h"

namespace vyr::common {

enum class QueueReason { busy, stopped, never_ran, unreachable, too_large };

/// The reason's name in the log and in JSON: busy, stopped, new, unreachable, too-large.
std::string_view queue_reason_name(QueueReason reason);

/// The reason for the name, or none.
std::optional<QueueReason> queue_reason_from_name(std::string_view name);

/// Why the agent did not take a message from the wire, from its info record and whether the
/// registry still named a listener for it: no record is an agent that never ran here; a record
/// marked BUSY whose ready marker stays and whose host lives, or a living recorded process without
/// a registry row, is busy; a registered one is unreachable; any other has stopped.
QueueReason why_not_listening(std::string_view id, const Path& kivery, bool registered);

}  // namespace vyr::common
