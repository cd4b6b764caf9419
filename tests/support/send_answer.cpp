/*
 * Removes, masks or extracts the message ids in an answer by regular expression, and evens out the
 * queueing reason. The patterns are static, so each is compiled once, on first use.
 */
#include "support/send_answer.h"

#include <regex>

namespace vyr::test {

std::string answer_shape(const std::string& answer) {
    static const std::regex id(R"( \(message m[0-9a-f]{11}\))");
    // Either half may vary: "b is not running; queued for when it starts (message m0123456789a)"
    // becomes "b is not listening; queued in its spool".
    static const std::regex reason(
        R"((is busy with an earlier message|is not running|has never run in this home|is not listening); queued (in its spool|for when it starts))");
    return std::regex_replace(std::regex_replace(answer, id, ""), reason, "is not listening; queued in its spool");
}

std::string masked_ids(const std::string& answer) {
    static const std::regex id(R"(\(message m[0-9a-f]{11}\))");
    return std::regex_replace(answer, id, "(message m…)");
}

std::string fleet_masked(const std::string& answer) {
    static const std::regex id(std::string(R"(\(message )") + kFleetMessageId + R"(\))");
    return std::regex_replace(answer, id, "(message …)");
}

std::vector<std::string> fleet_message_ids(const std::string& answer) {
    // The inner parentheses capture the id alone as group 1; the shared pattern has no groups that
    // would shift that number.
    static const std::regex id(std::string(R"(\(message ()") + kFleetMessageId + R"()\))");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), id); it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1].str());
    }
    return ids;
}

std::string message_id_in(const std::string& answer) {
    static const std::regex id(R"(\(message (m[0-9a-f]{11})\))");
    std::smatch match;
    return std::regex_search(answer, match, id) ? match[1].str() : std::string();
}

}  // namespace vyr::test
