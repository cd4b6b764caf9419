#pragma once
// Delivering one message to another agent: straight to its listener when it can be reached,
// otherwise into its spool. Only a loopback address whose listening socket belongs to the
// registered, living process is connected to; a row that fails that test is removed as stale.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/registry.h"
#include "common/types.h"
#include "platform/sockets.h"

namespace vyr::common {

/// How long a sender waits for the recipient's listener to accept the connection.
inline constexpr std::chrono::milliseconds kSendConnectTimeout{2000};

/// How long a sender may take to hand the whole frame to the connection and see the listener close it.
inline constexpr std::chrono::milliseconds kSendWriteLimit{10000};

/// What became of a message: handed to the recipient's listener, queued in its spool, not queued
/// because the caller said not to, or neither.
enum class SendOutcome { delivered, queued, refused, lost };

/// What became of a message: its id (as the message log records it), why it was queued (a
/// QueueReason's name) or lost (the spool's own error text), the spool row it went into, and
/// why the log could not record it, if it could not.
struct SendReport {
    SendOutcome outcome = SendOutcome::lost;
    std::string why;
    std::string id;
    std::optional<std::int64_t> row;
    std::optional<std::string> log_problem;
};

/// Sends the body like send_to_agent and says what became of it; with may_queue false a message
/// the listener does not take is refused instead of queued.
SendReport send_with_report(std::string_view recipient, std::string_view sender, std::string_view body,
                            bool may_queue = true);

/// Sends the body like send_to_agent and says what became of it.
SendOutcome deliver_to_agent(std::string_view recipient, std::string_view sender, std::string_view body);

/// The listener address of a registry row, when it may be connected to: a loopback address whose
/// listening socket belongs to the registered, living process. A row that fails because its
/// process is gone or another process owns the port is removed as stale.
std::optional<platform::SocketAddress> checked_listener_address(const AgentRow& row, std::string_view recipient,
                                                                const Path& kivery);

/// The registered process is gone: its row is removed. A live process may just be between waits.
void forget_if_gone(std::string_view recipient, const std::string& address, const Path& kivery);

/// Sends the body from sender (empty for none) to recipient, falling back to the recipient's spool.
void send_to_agent(std::string_view recipient, std::string_view sender, std::string_view body);

}  // namespace vyr::common
