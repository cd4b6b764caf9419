#include "common/send.h"

#include <array>
#include <optional>

#include "common/agent_lock.h"
#include "common/kivery.h"
#include "common/message_log.h"
#include "common/queue_reason.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/registry_memo.h"
#include "common/spool.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace vyr::common {
namespace {

// Before a single byte goes out, the port must still be the registered agent's: after a crash
// another program may have taken it, or the row may point at another agent's listener. The pid
// comes from the same read as the address.
bool row_is_stale(const AgentRow& row, const platform::SocketAddress& address, bool& nobody_listens) {
    if (!row.pid || !platform::process_alive(*row.pid)) return true;
    const auto listener = platform::port_listener(*row.pid, address);
    nobody_listens = listener == platform::PortListener::nobody;
    return listener == platform::PortListener::other_owns;
}

// The listener closes the connection in order once it has taken the frame and resets it when it
// has not (a refused peer, a release that ran out of time). Waiting for that close also keeps our
// socket open while the listener asks the system who we are. Only that close says the frame was
// taken: a reset, a listener that never answers within the limit (killed on a system that keeps
// its sockets a while, stopped, hung) or any other failure leaves the message to the spool.
bool listener_took_frame(const platform::Socket& connection, platform::Deadline deadline) {
    // A listener that has already reset the connection makes the shutdown fail; the read says so.
    (void)platform::shutdown_write(connection);
    std::array<char, 64> scratch;
    for (;;) {
        const auto got = platform::read_some(connection, scratch, deadline);
        if (!got) return false;
        if (*got == 0) return true;
    }
}

bool deliver_to_row(const AgentRow& row, std::string_view recipient, std::string_view sender, std::string_view body,
                    const Path& kivery) {
    const auto address = checked_listener_address(row, recipient, kivery);
    if (!address) return false;
    // Built before connecting: the listener gives a frame a short time from accept, and building a
    // large one (fresh pages, on a loaded machine) could take that time on its own.
    const auto frame = frame_bytes(sender, body);
    if (!frame) return false;
    auto connection = platform::connect_with_timeout(*address, kSendConnectTimeout);
    if (!connection) {
        forget_if_gone(recipient, row.address, kivery);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSendWriteLimit;
    ByteStream stream = socket_stream(*connection, deadline);
    if (write_frame_bytes(stream, *frame) && listener_took_frame(*connection, deadline)) return true;
    // Giving up must reset, never close in order: the listener then drops the frame if it has not
    // handed it out yet, instead of showing it beside the copy we are about to queue.
    platform::close_with_reset(*connection);
    return false;
}

bool deliver_directly(std::string_view recipient, std::string_view sender, std::string_view body, const Path& kivery,
                      bool& registered) {
    const auto row = recall_agent(recipient, kivery);
    if (!row) return false;
    if (deliver_to_row(*row, recipient, sender, body, kivery)) return true;
    // A row whose process is gone is a stopped agent's leftover, not a listener.
    registered = row->pid && platform::process_alive(*row->pid);
    forget_agent(recipient, kivery);
    return false;
}

std::string_view outcome_name(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::delivered: return "delivered";
        case SendOutcome::queued: return "queued";
        case SendOutcome::refused: return "refused";
        case SendOutcome::lost: return "lost";
    }
    return "lost";
}

// Recorded after the outcome is settled, never before: the log costs a send nothing it waits on.
void record_send(SendReport& report, std::string_view recipient, std::string_view sender, std::string_view body) {
    LogRecord record = message_record("sent", sender, recipient, body);
    record.id = report.id;
    record.outcome = std::string(outcome_name(report.outcome));
    record.why = report.why;
    record.row = report.row;
    if (auto logged = append_log_record(std::move(record)); !logged) report.log_problem = logged.error().message;
}

// A sender waits this long for the agent's lock: forget holds it for a look and a few renames, and
// other senders for one insert each.
constexpr std::chrono::milliseconds kQueueLockWait{30000};

// Queues under the agent's lock, so that a forget of the agent either sees the message (and keeps
// the agent) or finished before it (and the message makes a fresh perch). A lock file that cannot
// be made at all (the pulses folder is a file, say) cannot be taken by a forget either, which then
// removes nothing: the message goes in without it.
std::expected<std::int64_t, Error> queue_for_absent(std::string_view recipient, std::string_view sender,
                                                    std::string_view body, const Path& kivery) {
    const auto lock = lock_agent(recipient, kQueueLockWait);
    if (!lock && lock.error().code == platform::kLockWaitExpired) return std::unexpected(lock.error());
    return queue_message(recipient, sender, body, kivery);
}

}  // namespace

// The process id is read again: a failed connect may have taken seconds.
void forget_if_gone(std::string_view recipient, const std::string& address, const Path& kivery) {
    const auto pid = lookup_pid(recipient, kivery);
    if (pid && !platform::process_alive(*pid)) (void)unregister_agent_at(recipient, address, kivery);
}

std::optional<platform::SocketAddress> checked_listener_address(const AgentRow& row, std::string_view recipient,
                                                                const Path& kivery) {
    const auto address = platform::parse_socket_address(row.address);
    if (!address) return std::nullopt;
    if (!platform::is_loopback(*address)) {
        forget_if_gone(recipient, row.address, kivery);
        return std::nullopt;
    }
    bool nobody_listens = false;
    if (row_is_stale(row, *address, nobody_listens)) {
        (void)unregister_agent_at(recipient, row.address, kivery);
        return std::nullopt;
    }
    if (nobody_listens) return std::nullopt;
    return address;
}

SendReport send_with_report(std::string_view recipient_as_given, std::string_view sender, std::string_view body,
                            bool may_queue) {
    const std::string recipient = stored_agent_id(recipient_as_given);
    const Path kivery = kivery_dir();
    SendReport report;
    report.id = new_record_id('m');
    // Every reader refuses a frame above the limit after the write has already succeeded, so such
    // a message would be lost on the direct path; the spool carries it whole.
    const bool fits_one_frame = wire_text_size(sender, body) <= kMaxFrameBytes;
    bool registered = false;
    if (fits_one_frame && deliver_directly(recipient, sender, body, kivery, registered)) {
        report.outcome = SendOutcome::delivered;
    } else {
        report.why = std::string(queue_reason_name(
            fits_one_frame ? why_not_listening(recipient, kivery, registered) : QueueReason::too_large));
        if (!may_queue) {
            report.outcome = SendOutcome::refused;
        } else if (const auto row = queue_for_absent(recipient, sender, body, kivery)) {
            report.outcome = SendOutcome::queued;
            report.row = *row;
        } else {
            report.outcome = SendOutcome::lost;
            report.why = row.error().message;
        }
    }
    record_send(report, recipient, sender, body);
    return report;
}

SendOutcome deliver_to_agent(std::string_view recipient, std::string_view sender, std::string_view body) {
    return send_with_report(recipient, sender, body).outcome;
}

void send_to_agent(std::string_view recipient, std::string_view sender, std::string_view body) {
    (void)deliver_to_agent(recipient, sender, body);
}

}  // namespace vyr::common
