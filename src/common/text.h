#pragma once
// Unicode-aware text helpers for UTF-8: white space trimming and lowercasing. Bytes that are
// not well-formed UTF-8 pass through unchanged.
#include <string>
#include <string_view>

namespace vyr::common {

/// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t cp);

/// The text without its leading white space.
std::string_view trim_start_white_space(std::string_view text);

/// The text without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

/// True when the two are equal once ASCII letters are lowercased (how Windows compares
/// environment variable names); other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

/// Full lowercasing (one code point may become two, final sigma included) for Latin, Greek,
/// Cyrillic, Armenian, and the letter-like and fullwidth forms; other scripts are kept as they are.
std::string to_lowercase(std::string_view text);

}  // namespace vyr::common
