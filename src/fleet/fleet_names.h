#pragma once
// The names the fleet puts on the wire: node names, and agent ids carried inside subjects.
#include <optional>
#include <string>
#include <string_view>

namespace vyr::fleet {

/// Why the text cannot name a node ("it is empty", ...), or none when it can. A node name is one
/// subject token and one roster key part: ASCII letters, digits, '-' and '_', starting with a
/// letter or digit, at most 64 bytes.
std::optional<std::string> node_name_problem(std::string_view node);

/// The id as one subject token: its UTF-8 bytes in lower-case hex, since an id may hold dots,
/// spaces, '*' and '>', which a subject gives meaning to.
std::string id_token(std::string_view id);

/// The id a token spells; none when the text is not an even run of hex digits.
std::optional<std::string> id_from_token(std::string_view token);

/// The subjects a message travels on. The publishing node's name is a token of its own, so the
/// server's per-node permissions (a node may publish only subjects that carry its own name there)
/// prove who published it: vyr.msg.<to node>.<from node>.<id token> for a node's agent and
/// vyr.held.<from node>.<id token> for an id that no node holds yet.
std::string message_subject(std::string_view to_node, std::string_view from_node, std::string_view to_id);
std::string held_subject(std::string_view from_node, std::string_view to_id);

/// A subject read back: none unless it has exactly the tokens above, each well formed (node names
/// by node_name_problem's rule, the id token an even run of hex digits).
struct SubjectParts {
    bool held = false;
    std::string to_node;    // empty when held
    std::string from_node;  // the node whose credentials published it
    std::string to_id;      // decoded from its token
};
std::optional<SubjectParts> parse_subject(std::string_view subject);

/// An address written `id@node`: split at its last '@'. None when there is no '@', or either side is empty.
struct NodeAddress {
    std::string id;
    std::string node;
};
std::optional<NodeAddress> split_node_address(std::string_view text);

/// How a fleet sender is named to the recipient: `id@node`, or `@node` for a message sent without --from.
std::string fleet_sender(std::string_view id, std::string_view node);

}  // namespace vyr::fleet
