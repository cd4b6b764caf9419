#pragma once
// Delivering one message to another agent: straight to its listener when it can be reached,
// otherwise into its spool. Only a loopback address whose listening socket belongs to the
// registered, living process is connected to; a row that fails that test is removed as stale.
#include <chrono>
#include <string_view>

namespace vyr::common {

/// How long a sender waits for the recipient's listener to accept the connection.
inline constexpr std::chrono::milliseconds kSendConnectTimeout{2000};

/// How long a sender may take to hand the whole frame to the connection and see the listener close it.
inline constexpr std::chrono::milliseconds kSendWriteLimit{10000};

/// What became of a message: handed to the recipient's listener, queued in its spool, or neither.
enum class SendOutcome { delivered, queued, lost };

/// Sends the body like send_to_agent and says what became of it.
SendOutcome deliver_to_agent(std::string_view recipient, std::string_view sender, std::string_view body);

/// Sends the body from sender (empty for none) to recipient, falling back to the recipient's spool.
void send_to_agent(std::string_view recipient, std::string_view sender, std::string_view body);

}  // namespace vyr::common
