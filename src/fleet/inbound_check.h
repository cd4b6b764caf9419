#pragma once
// What a receiving bridge checks of a message before it touches any file: the subject must be one
// of the fleet's, the recipient an id this home could hold, the sender an id, and the sender's
// node the one the broker proves (the node whose credentials published the subject).
#include <optional>
#include <string>
#include <string_view>

#include "fleet/broker.h"

namespace vyr::fleet {

/// Why the message is refused, in a few words; none when it is taken, and then its to_id, from_id
/// and from_node are set. A message this node published to itself is its own claim of a held
/// message, whose Vyr-From-Node header names the node that published the held one; any other
/// header that names another node than the publishing one is refused.
std::optional<std::string> check_inbound(InboundMessage& message, std::string_view own_node);

/// Why the id cannot be a recipient in this home, by the rules of an id on the command line: an
/// id already stored here by the file-name rule, a new one by the new-id rule.
std::optional<std::string> recipient_problem(std::string_view id);

/// The sender as the recipient sees it: `id@node`, or `@node` for a message sent without one.
std::string sender_shown(const InboundMessage& message);

}  // namespace vyr::fleet
