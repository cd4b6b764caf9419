#pragma once
// Every JSON file the tool reads goes through here, so that a file nested absurdly deep (a pulse
// file of 100,000 "[") is refused in one linear pass instead of exhausting the parser.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vyr::common {

/// Arrays and objects nested deeper than this make a text count as not parsing.
inline constexpr std::size_t kJsonNestingLimit = 256;

/// The deepest nesting of arrays and objects in the text, outside strings; stops counting once
/// past the limit.
std::size_t json_nesting_depth(std::string_view text);

/// The text parsed as one JSON value, or none when it does not parse or nests deeper than the limit.
/// The callback, when given, sees the parser's events as nlohmann's own parse does.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text,
                                                      const nlohmann::ordered_json::parser_callback_t& callback = nullptr);

}  // namespace vyr::common
