#pragma once
// kiv send's answer with what varies from run to run taken out, for tests about something else
// than the answer's details: the message id, and which reason for queueing was given.
#include <string>
#include <vector>

namespace vyr::test {

/// The answer with " (message m…)" removed and every reason for queueing written as
/// "<id> is not listening; queued in its spool".
std::string answer_shape(const std::string& answer);

/// The answer with each message id written as "m…", every other word kept.
std::string masked_ids(const std::string& answer);

/// A fleet message id as a regular expression: the outbox's token, '-', its row, '-', the part
/// drawn for the message.
inline constexpr const char* kFleetMessageId = "[0-9a-f]{16}-[0-9]+-[0-9a-f]{16}";

/// The answer with each fleet message id written as "…".
std::string fleet_masked(const std::string& answer);

/// The fleet message ids in an answer, in order.
std::vector<std::string> fleet_message_ids(const std::string& answer);

/// The message id in an answer ("m" and 11 hex digits), or empty text when there is none.
std::string message_id_in(const std::string& answer);

}  // namespace vyr::test
