/*
 * Decides whether a text can serve as an agent's file name and renders an id for a message. The
 * checks run in a fixed order and the first that fails supplies the reason; the UTF-8 check
 * precedes the character scan, so the scan meets well-formed text. The display path repairs
 * malformed bytes before decoding them, so a refused id can still be shown.
 */
#include "common/agent_id.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "platform/unicode.h"

namespace vyr::common {
namespace {

constexpr std::string_view kForbidden = "<>:\"/\\|?*";

// Windows opens the device, not a file, for these names in any folder, whatever the case and
// whatever extension follows; it also ignores trailing spaces before the extension.
constexpr std::array<std::string_view, 28> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",
    "lpt8", "lpt9", "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};

bool is_device_name(std::string_view id) {
    // Cuts at the first dot, so "nul.tar.gz" is tested as "nul"; without a dot the whole id is the
    // stem.
    std::string_view stem = id.substr(0, id.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    for (const auto device : kDeviceNames) {
        if (equal_ignoring_ascii_case(stem, device)) return true;
    }
    return false;
}

// C0 and C1 controls and DEL: they break a one-line listing, and Windows refuses C0 in names.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::string> character_problem(std::string_view id) {
    for (std::size_t pos = 0; pos < id.size();) {
        char32_t cp = 0;
        // At least one byte, so the loop moves on even if the decoder reports a length of zero.
        const std::size_t length = std::max<std::size_t>(1, platform::decode_utf8(id, pos, cp));
        pos += length;
        if (cp == '/' || cp == '\\') return "it must not contain a path separator";
        if (is_control(cp)) return "it must not contain control characters";
        // Without the ASCII test the cast would cut U+013A down to 0x3A and refuse it as a colon.
        if (cp < 0x80 && kForbidden.find(static_cast<char>(cp)) != std::string_view::npos) {
            return std::string("it must not contain ") + static_cast<char>(cp);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> agent_id_problem(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id == "." || id == "..") return "it is not a name";
    if (!platform::is_valid_utf8(id)) return "it is not valid UTF-8";
    if (auto problem = character_problem(id)) return problem;
    // Windows drops a trailing dot or space, so two different ids would name one file.
    if (id.ends_with('.') || id.ends_with(' ')) return "it must not end with a dot or a space";
    if (is_device_name(id)) return "it is a reserved device name on Windows";
    return std::nullopt;
}

std::string shown_id(std::string_view id) {
    const std::string text = platform::lossy_utf8(id);
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t length = std::max<std::size_t>(1, platform::decode_utf8(text, pos, cp));
        if (!is_control(cp)) {
            out.append(text, pos, length);
        } else {
            constexpr char kDigits[] = "0123456789ABCDEF";
            out += cp < 0x80 ? "\\x" : "\\u00";
            out += kDigits[cp >> 4];
            out += kDigits[cp & 0xF];
        }
        pos += length;
    }
    return out;
}

}  // namespace vyr::common
