/*
 * Turns a queue reason into its fixed name and back, and works out from an agent's perch folder
 * and its registry state why it did not take a message.
 */
#include "common/queue_reason.h"

#include <variant>

#include "common/types.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::common {

std::string_view queue_reason_name(QueueReason reason) {
    switch (reason) {
        case QueueReason::busy: return "busy";
        case QueueReason::stopped: return "stopped";
        case QueueReason::never_ran: return "new";
        case QueueReason::unreachable: return "unreachable";
        case QueueReason::too_large: return "too-large";
    }
    // Reached only by a value outside the enum.
    return "stopped";
}

std::optional<QueueReason> queue_reason_from_name(std::string_view name) {
    for (const auto reason : {QueueReason::busy, QueueReason::stopped, QueueReason::never_ran, QueueReason::unreachable,
                              QueueReason::too_large}) {
        // Comparing against queue_reason_name keeps one table of names for both directions; case
        // and spelling must match exactly.
        if (queue_reason_name(reason) == name) return reason;
    }
    return std::nullopt;
}

QueueReason why_not_listening(std::string_view id, const Path& kivery, bool registered) {
    const Path perch = kivery / platform::path_from_utf8(id);
    const auto text = platform::read_file(perch / "info.json");
    // A file that is there but cannot be read proves the agent once ran, so it counts as stopped,
    // not new.
    if (!text) return entry_exists(perch / "info.json") ? QueueReason::stopped : QueueReason::never_ran;
    const auto record = parse_info_record(*text);
    if (!record) return registered ? QueueReason::unreachable : QueueReason::stopped;
    if (const auto* pid = std::get_if<std::uint32_t>(&record->pid.value)) {
        // A numeric pid never gives busy for a registered agent: alive or not, it falls through to
        // unreachable.
        if (!registered && platform::process_alive(*pid)) return QueueReason::busy;
    } else if (entry_exists(perch / "ready") && (!record->parent_pid || platform::process_alive(*record->parent_pid))) {
        // Here the registry is not asked, and a record without a parent pid passes on the ready
        // marker alone.
        return QueueReason::busy;
    }
    return registered ? QueueReason::unreachable : QueueReason::stopped;
}

}  // namespace vyr::common
