#pragma once
// Text conversions at the edge of the operating system. Pure functions, no OS calls.
#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::platform {

/// Decodes the one scalar value at bytes[pos] into cp; returns its length in bytes, or 0 when the
/// sequence there is ill-formed.
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& cp);

/// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// UTF-16 to UTF-8; nothing returned when the input holds an unpaired surrogate.
bool utf16_to_utf8(std::u16string_view in, std::string& out);

/// UTF-16 to UTF-8 with unpaired surrogates replaced by U+FFFD.
std::string lossy_utf16_to_utf8(std::u16string_view in);

/// UTF-8 to UTF-16; ill-formed input is replaced by U+FFFD.
std::u16string utf8_to_utf16(std::string_view in);

}  // namespace vyr::platform
