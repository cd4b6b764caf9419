#include "common/json_text.h"

namespace vyr::common {

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                if (deepest > kJsonNestingLimit) return deepest;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text,
                                                      const nlohmann::ordered_json::parser_callback_t& callback) {
    // For text that parses, the count is exact; text that does not parse fails in the parser no
    // deeper than the count reached before its first fault.
    if (json_nesting_depth(text) > kJsonNestingLimit) return std::nullopt;
    // The parser takes a NUL byte for the end of the text; what follows one would go unread.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, callback, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vyr::common
