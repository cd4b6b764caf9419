/*
 * Decides whether a message from the broker is taken in this home, and fills in its recipient and
 * sender on the way. The subject is parsed first, then the recipient, the sender and the claimed
 * node are checked in turn; the first failure returns its reason. A refused message may therefore
 * be left with some fields already set.
 */
#include "fleet/inbound_check.h"

#include "common/agent_id.h"
#include "common/home_lookup.h"
#include "common/kivery.h"
#include "common/new_agent_id.h"
#include "fleet/fleet_names.h"

namespace vyr::fleet {
namespace {

std::string in_quotes(std::string_view id) { return "\"" + common::shown_id(id) + "\""; }

// A missing sender header is no problem: from_id stays as it was. Otherwise the header must decode
// from hex and pass the agent id rule before from_id is written.
std::optional<std::string> sender_problem(InboundMessage& m) {
    if (m.from_header.empty()) return std::nullopt;
    const auto id = id_from_token(m.from_header);
    if (!id) return "its sender token " + in_quotes(m.from_header) + " is not hex";
    if (auto problem = common::agent_id_problem(*id)) return "its sender " + in_quotes(*id) + " is no agent id: " + *problem;
    m.from_id = *id;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> recipient_problem(std::string_view id) {
    if (auto problem = common::agent_id_problem(id)) return problem;
    if (common::agent_stored_here(common::stored_agent_id(id))) return std::nullopt;
    return common::new_agent_id_problem(id);
}

std::optional<std::string> check_inbound(InboundMessage& m, std::string_view own_node) {
    const auto parts = parse_subject(m.subject);
    // The message's own held mark must agree with its subject, because the node checks below rely
    // on both.
    if (!parts || parts->held != m.held) return std::string("its subject is not one the fleet uses");
    if (!parts->held && parts->to_node != own_node) return "it is addressed to node " + parts->to_node;
    if (auto problem = recipient_problem(parts->to_id)) {
        return "its recipient " + in_quotes(parts->to_id) + " is no agent id here: " + *problem;
    }
    if (auto problem = sender_problem(m)) return problem;
    m.to_id = parts->to_id;
    m.from_node = parts->from_node;
    if (!m.from_node_header.empty() && m.from_node_header != parts->from_node) {
        // On node n1, a message n1 published itself that is not held and whose header names n2
        // gets from_node n2; the same header on a message n3 published is refused.
        const bool own_claim = !m.held && parts->from_node == own_node && !node_name_problem(m.from_node_header);
        if (!own_claim) {
            return "it says it comes from node " + in_quotes(m.from_node_header) + " but node " + parts->from_node +
                   " published it";
        }
        m.from_node = m.from_node_header;
    }
    // The stream's sequence number stands for a missing message id: it is the same for every
    // redelivery of the message, and different for every other.
    if (m.msg_id.empty()) m.msg_id = "seq-" + std::to_string(m.stream_seq);
    return std::nullopt;
}

std::string sender_shown(const InboundMessage& message) { return fleet_sender(message.from_id, message.from_node); }

}  // namespace vyr::fleet
