#include "fleet/fleet_names.h"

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
        const auto byte = static_cast<unsigned char>(c);
        token += kDigits[byte >> 4];
        token += kDigits[byte & 0xF];
    }
    return token;
}

std::optional<std::string> id_from_token(std::string_view token) {
    if (token.size() % 2 != 0) return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        const int high = hex_value(token[i]);
        const int low = hex_value(token[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id += static_cast<char>(high * 16 + low);
    }
    return id;
}

std::optional<NodeAddress> split_node_address(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
    return NodeAddress{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string fleet_sender(std::string_view id, std::string_view node) {
    return std::string(id) + "@" + std::string(node);
}

}  // namespace vyr::fleet
