/*
 * Builds and parses the dot-separated subjects that carry a message, and checks the names placed
 * in them. Ids travel as hex, so no byte of an id can add a token, while node names go in as they
 * stand and rely on the character rule to stay one token. Parsing reverses building: it splits at
 * the dots, picks the form by its second token and the token count, then checks the node names and
 * decodes the id.
 */
#include "fleet/fleet_names.h"

#include <vector>

namespace vyr::fleet {
namespace {

bool is_token_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_token_char(char c) { return is_token_start(c) || c == '-' || c == '_'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> node_name_problem(std::string_view node) {
    // Must come before front(), which is undefined on an empty view.
    if (node.empty()) return "it is empty";
    if (node.size() > 64) return "it is longer than 64 bytes";
    if (!is_token_start(node.front())) return "it must start with a letter or a digit";
    for (const char c : node) {
        if (!is_token_char(c)) return "it may hold only letters, digits, '-' and '_'";
    }
    return std::nullopt;
}

std::string id_token(std::string_view id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(id.size() * 2);
    for (const char c : id) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside kDigits;
        // unsigned, it gives "c3".
        const auto byte = static_cast<unsigned char>(c);
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xF];
    }
    return token;
}

std::optional<std::string> id_from_token(std::string_view token) {
    // Even length keeps token[i + 1] in range; an empty token passes and gives an empty id.
    if (token.size() % 2 != 0) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        const int high = hex_value(token[i]);
        const int low = hex_value(token[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "2e" gives 2 * 16 + 14 = 46, the dot.
        id += static_cast<char>(high * 16 + low);
    }
    return id;
}

std::string message_subject(std::string_view to_node, std::string_view from_node, std::string_view to_id) {
    return "vyr.msg." + std::string(to_node) + "." + std::string(from_node) + "." + id_token(to_id);
}

std::string held_subject(std::string_view from_node, std::string_view to_id) {
    return "vyr.held." + std::string(from_node) + "." + id_token(to_id);
}

namespace {

// The views point into the caller's text and must not outlive it. Empty tokens are kept, so "a..b"
// gives three.
std::vector<std::string_view> subject_tokens(std::string_view subject) {
    std::vector<std::string_view> tokens;
    while (true) {
        const auto dot = subject.find('.');
        tokens.push_back(subject.substr(0, dot));
        if (dot == std::string_view::npos) return tokens;
        subject.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SubjectParts> parse_subject(std::string_view subject) {
    const auto tokens = subject_tokens(subject);
    if (tokens.size() < 4 || tokens[0] != "vyr") return std::nullopt;
    SubjectParts parts;
    std::string_view token;
    if (tokens[1] == "msg" && tokens.size() == 5) {
        parts.to_node = tokens[2];
        parts.from_node = tokens[3];
        token = tokens[4];
        // A returned value is a problem, so true here means a bad name.
        if (node_name_problem(parts.to_node)) return std::nullopt;
    } else if (tokens[1] == "held" && tokens.size() == 4) {
        parts.held = true;
        parts.from_node = tokens[2];
        token = tokens[3];
    } else {
        return std::nullopt;
    }
    if (node_name_problem(parts.from_node)) return std::nullopt;
    auto id = id_from_token(token);
    if (!id) return std::nullopt;
    parts.to_id = std::move(*id);
    return parts;
}

std::optional<NodeAddress> split_node_address(std::string_view text) {
    // A node name cannot hold '@' but an id may: "a@b@n" gives id "a@b" on node "n".
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
    return NodeAddress{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string fleet_sender(std::string_view id, std::string_view node) {
    return std::string(id) + "@" + std::string(node);
}

}  // namespace vyr::fleet
