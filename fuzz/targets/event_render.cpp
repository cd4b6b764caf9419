// A delivered text, from a spool row or a wire frame, split into sender and body and written by
// emit_event: what reaches standard output is always exactly one line, ending in its line feed,
// and it is the one event form the rendering rules choose, byte for byte.
//
// Input: the agent's own id, NUL, a sender for the framed path, NUL, then the text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "kiv/poll/render.h"

namespace {

using vyr::Error;
using vyr::fuzz::Input;

int captured_stdout = -1;

// --- the rules, written out a second time ---------------------------------------------------------

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The replacements one after the other, each over the result of the one before.
std::string reference_attr(std::string text) {
    text = replace_all(std::move(text), "&", "&amp;");
    text = replace_all(std::move(text), "<", "&lt;");
    text = replace_all(std::move(text), ">", "&gt;");
    return replace_all(std::move(text), "\"", "&quot;");
}

std::string reference_text(std::string text) { return replace_all(reference_attr(std::move(text)), "\n", "<br>"); }

// Inside a printed event a line feed in a value is written as its character reference.
std::string reference_event_attr(std::string text) {
    return replace_all(reference_attr(std::move(text)), "\n", "&#10;");
}

bool is_white_space(char32_t cp) {
    constexpr std::array<char32_t, 16> singles = {0x20,   0x85,   0xA0,   0x1680, 0x2028, 0x2029,
                                                  0x202F, 0x205F, 0x3000, 0x09,   0x0A,   0x0B,
                                                  0x0C,   0x0D,   0x2000, 0x200A};
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    return std::find(singles.begin(), singles.end(), cp) != singles.end();
}

std::string_view skip_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        const std::size_t n = vyr::fuzz::reference_decode(text, i, cp);
        if (n == 0 || !is_white_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::optional<vyr::kiv::PulseBody> reference_pulse(std::string_view body) {
    constexpr std::string_view prefix = "TIMED PULSE (";
    if (body.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = body.substr(prefix.size());
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view header = rest.substr(0, close);
    std::string_view text = rest.substr(close + 1);
    if (text.substr(0, 2) == ": ") text = text.substr(2);
    if (header.substr(0, 7) != "target=") return std::nullopt;
    header = header.substr(7);
    const std::size_t semicolon = header.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view fired = skip_white_space(header.substr(semicolon + 1));
    if (fired.substr(0, 6) != "fired=") return std::nullopt;
    return vyr::kiv::PulseBody{std::string(header.substr(0, semicolon)), std::string(fired.substr(6)), std::string(text)};
}

std::string_view strip_line_feeds(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

std::pair<std::string, std::string> reference_split(std::string_view text) {
    constexpr std::string_view prefix = "__REPLY_TO__:";
    if (text.substr(0, prefix.size()) == prefix) {
        const std::string_view rest = text.substr(prefix.size());
        const std::size_t lf = rest.find('\n');
        if (lf != std::string_view::npos) {
            return {std::string(rest.substr(0, lf)), std::string(strip_line_feeds(rest.substr(lf + 1)))};
        }
    }
    return {"", std::string(strip_line_feeds(text))};
}

// The dropped-file event an agent forwards to its companion <agent>-psyche, with every character
// of the kind and path looked at one by one.
bool reference_forwarded_drop(std::string_view own, std::string_view sender, std::string_view body) {
    if (sender.empty() || sender.find('@') != std::string_view::npos) return false;
    if (std::string(own) != std::string(sender) + "-psyche") return false;
    for (const std::string kind : {"commune", "signoff"}) {
        const std::string head = "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"";
        const std::string tail = "\" from=\"" + reference_attr(std::string(sender)) + "\"></EVENT>";
        if (body.size() < head.size() + tail.size() || body.substr(0, head.size()) != head ||
            body.substr(body.size() - tail.size()) != tail) {
            continue;
        }
        const std::string_view path = body.substr(head.size(), body.size() - head.size() - tail.size());
        return std::none_of(path.begin(), path.end(), [](char c) { return c == '"' || c == '<' || c == '>' || c == '\n'; });
    }
    return false;
}

// One output line per event, and no sender but the real one named in it: only the companion's
// forwarded dropped-file event goes out as it is.
std::string reference_event(std::string_view own, std::string_view sender, std::string_view body) {
    if (reference_forwarded_drop(own, sender, body)) return std::string(body) + "\n";
    if (sender == own) {
        if (const auto pulse = reference_pulse(body)) {
            return "<EVENT type=\"alarm\" target-time=\"" + reference_event_attr(pulse->target) +
                   "\" current-time=\"" + reference_event_attr(pulse->fired) + "\">" + reference_text(pulse->text) +
                   "</EVENT>\n";
        }
    }
    return "<EVENT type=\"msg\" from=\"" + reference_event_attr(std::string(sender)) + "\">" +
           reference_text(std::string(body)) + "</EVENT>\n";
}

// --- the library, observed ------------------------------------------------------------------------

std::string emitted(std::string_view own, std::string_view sender, std::string_view body) {
    vyr::kiv::emit_event(own, sender, body);
    std::string out(static_cast<std::size_t>(lseek(captured_stdout, 0, SEEK_END)), '\0');
    VYR_REQUIRE(pread(captured_stdout, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
    VYR_REQUIRE(ftruncate(captured_stdout, 0) == 0 && lseek(captured_stdout, 0, SEEK_SET) == 0);
    return out;
}

void check_event(std::string_view own, std::string_view sender, std::string_view body) {
    const std::string line = emitted(own, sender, body);
    VYR_REQUIRE(!line.empty() && line.back() == '\n');
    VYR_REQUIRE(std::count(line.begin(), line.end(), '\n') == 1);
    VYR_REQUIRE(line == reference_event(own, sender, body));
}

void check_pulse_body(std::string_view body) {
    const auto parsed = vyr::kiv::parse_pulse_body(body);
    const auto expected = reference_pulse(body);
    VYR_REQUIRE(parsed.has_value() == expected.has_value());
    if (!parsed) return;
    VYR_REQUIRE(parsed->target == expected->target && parsed->fired == expected->fired &&
                parsed->text == expected->text);
    VYR_REQUIRE(parsed->target.find(';') == std::string::npos && parsed->target.find(')') == std::string::npos);
    VYR_REQUIRE(parsed->fired.find(')') == std::string::npos);
    // The form the pulse firing writes reads back as the same three parts.
    const std::string canonical =
        "TIMED PULSE (target=" + parsed->target + "; fired=" + parsed->fired + "): " + parsed->text;
    const auto again = vyr::kiv::parse_pulse_body(canonical);
    VYR_REQUIRE(again && again->target == parsed->target && again->fired == parsed->fired &&
                again->text == parsed->text);
}

// The framed road: what write_frame puts on the wire, read_frame reads back, and it splits into
// the sender and body that were sent.
void check_framed(std::string_view own, std::string_view sender, std::string_view body) {
    std::string wire;
    vyr::common::ByteStream stream{
        [&wire, at = std::size_t{0}](std::span<char> buffer) mutable -> std::expected<std::size_t, Error> {
            const std::size_t n = std::min(buffer.size(), wire.size() - at);
            std::copy_n(wire.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        [&wire](std::string_view bytes) -> std::expected<std::size_t, Error> {
            wire.append(bytes.substr(0, 7));  // short writes
            return std::min<std::size_t>(bytes.size(), 7);
        },
        []() -> std::expected<void, Error> { return {}; },
    };
    VYR_REQUIRE(vyr::common::write_frame(stream, sender, body).has_value());
    VYR_REQUIRE(wire.size() == 4 + vyr::common::wire_text_size(sender, body));
    const auto text = vyr::common::read_frame(stream);
    const bool valid = vyr::fuzz::reference_valid_utf8(sender) && vyr::fuzz::reference_valid_utf8(body);
    VYR_REQUIRE(text.has_value() == valid);
    if (!text) return;
    const std::string expected_text =
        (sender.empty() ? std::string() : "__REPLY_TO__:" + std::string(sender) + "\n") + std::string(body) + "\n";
    VYR_REQUIRE(*text == expected_text);
    const auto [got_sender, got_body] = vyr::common::split_delivery_text(*text);
    if (!sender.empty() && sender.find('\n') == std::string_view::npos) {
        VYR_REQUIRE(got_sender == sender && got_body == strip_line_feeds(body));
    }
    check_event(own, got_sender, got_body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Standard output goes to an in-memory file, so every byte emit_event writes can be read back.
    captured_stdout = memfd_create("events", 0);
    if (captured_stdout < 0 || dup2(captured_stdout, STDOUT_FILENO) < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::string_view own = input.field();
    const std::string_view framed_sender = input.field();
    const std::string_view text = input.rest();

    const auto [sender, body] = vyr::common::split_delivery_text(text);
    VYR_REQUIRE(std::pair(sender, body) == reference_split(text));
    VYR_REQUIRE(body.empty() || body.back() != '\n');
    check_pulse_body(body);
    check_event(own, sender, body);
    // Start-up delivery hands sender and body over apart, as the spool row holds them.
    check_event(own, framed_sender, text);
    check_framed(own, framed_sender, text);
    return 0;
}
