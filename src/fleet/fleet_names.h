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

/// An address written `id@node`: split at its last '@'. None when there is no '@', or either side is empty.
struct NodeAddress {
    std::string id;
    std::string node;
};
std::optional<NodeAddress> split_node_address(std::string_view text);

/// How a fleet sender is named to the recipient: `id@node`, or `@node` for a message sent without --from.
std::string fleet_sender(std::string_view id, std::string_view node);

}  // namespace vyr::fleet
