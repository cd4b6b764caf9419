#include "kiv/poll/render.h"

#include <cerrno>
#include <system_error>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/text.h"

namespace vyr::kiv {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kWarningSign = "\u26A0";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kCompanionSuffix = "-psyche";
constexpr std::string_view kDropPrefix = "<EVENT type=\"file_drop\" kind=\"";

std::string escape(std::string_view text, bool line_feeds) {
    std::string out;
    out.reserve(text.size());
    // One pass gives the same result as the ordered replacements: no entity is escaped twice.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n':
                if (line_feeds) out += "<br>";
                else out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

// An event is one line to the host, so a line feed inside a value printed there becomes the
// character reference an attribute reader turns back into one.
std::string event_attr(std::string_view text) {
    std::string out;
    for (const char c : escape(text, false)) {
        if (c == '\n') out += "&#10;";
        else out += c;
    }
    return out;
}

[[noreturn]] void write_failed(std::string_view stream_name, int error) {
    const std::string text = "Failed to write to " + std::string(stream_name);
    const std::string cause = error != 0 ? common::describe_error(std::error_code(error, std::generic_category()))
                                         : std::string("the stream reported an error");
    fatal_stop(text, cause);
}

std::string with_line_feed(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    return line;
}

std::string coloured_line(std::string_view colour, std::string_view symbol, std::string_view text) {
    std::string line(colour);
    line += symbol;
    line += ' ';
    line += text;
    line += kReset;
    line += '\n';
    return line;
}

// Takes the text up to the next double quote off the front; none when there is none.
std::optional<std::string_view> take_attr_value(std::string_view& text) {
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(0, quote);
    text.remove_prefix(quote + 1);
    return value;
}

bool takes_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Exactly what file_drop_event builds for the given sender's own id.
bool is_file_drop_from(std::string_view body, std::string_view sender) {
    if (!takes_prefix(body, kDropPrefix)) return false;
    const auto kind = take_attr_value(body);
    if (!kind || (*kind != "commune" && *kind != "signoff")) return false;
    if (!takes_prefix(body, " path=\"")) return false;
    const auto path = take_attr_value(body);
    if (!path || path->find_first_of("<>\n") != std::string_view::npos) return false;
    return body == " from=\"" + escape_attr(sender) + "\"></EVENT>";
}

}  // namespace

void write_whole(std::FILE* stream, std::string_view stream_name, std::string_view bytes) {
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
        write_failed(stream_name, errno);
    }
    if (std::fflush(stream) != 0) write_failed(stream_name, errno);
}

std::string escape_attr(std::string_view text) { return escape(text, false); }

std::string escape_text(std::string_view text) { return escape(text, true); }

bool is_event_text(std::string_view text) { return text.starts_with("<EVENT ") && text.ends_with("</EVENT>"); }

bool is_forwarded_file_drop(std::string_view own_id, std::string_view sender, std::string_view body) {
    // An address of another node (id@node) names no companion here, whatever its id spells.
    if (sender.empty() || sender.find('@') != std::string_view::npos) return false;
    if (own_id.size() != sender.size() + kCompanionSuffix.size()) return false;
    if (!own_id.starts_with(sender) || !own_id.ends_with(kCompanionSuffix)) return false;
    return is_file_drop_from(body, sender);
}

std::optional<PulseBody> parse_pulse_body(std::string_view body) {
    if (!body.starts_with(kPulsePrefix)) return std::nullopt;
    const std::string_view rest = body.substr(kPulsePrefix.size());
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view header = rest.substr(0, close);
    std::string_view text = rest.substr(close + 1);
    if (text.starts_with(": ")) text.remove_prefix(2);
    if (!header.starts_with("target=")) return std::nullopt;
    header.remove_prefix(7);
    const std::size_t semicolon = header.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view target = header.substr(0, semicolon);
    std::string_view fired = common::trim_start_white_space(header.substr(semicolon + 1));
    if (!fired.starts_with("fired=")) return std::nullopt;
    fired.remove_prefix(6);
    return PulseBody{std::string(target), std::string(fired), std::string(text)};
}

std::string render_event(std::string_view own_id, std::string_view sender, std::string_view body) {
    // The host trusts an event's attributes, from="…" above all: a text goes out as it came only
    // when it is the dropped-file event that the agent this one is the companion of forwarded
    // under its own name. Anything else event-shaped is a message from its real sender.
    if (is_forwarded_file_drop(own_id, sender, body)) return with_line_feed(body);
    if (sender == own_id) {
        if (auto pulse = parse_pulse_body(body)) {
            return "<EVENT type=\"alarm\" target-time=\"" + event_attr(pulse->target) + "\" current-time=\"" +
                   event_attr(pulse->fired) + "\">" + escape_text(pulse->text) + "</EVENT>\n";
        }
    }
    return "<EVENT type=\"msg\" from=\"" + event_attr(sender) + "\">" + escape_text(body) + "</EVENT>\n";
}

void emit_event(std::string_view own_id, std::string_view sender, std::string_view body) {
    write_whole(stdout, "stdout", render_event(own_id, sender, body));
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view own_id) {
    return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" + escape_attr(path) + "\" from=\"" +
           escape_attr(own_id) + "\"></EVENT>";
}

std::string status_line_text(std::string_view symbol, std::string_view text) {
    return coloured_line(kCyan, symbol, text);
}

std::string warning_line_text(std::string_view text) { return coloured_line(kRed, kWarningSign, text); }

void status_line(std::string_view symbol, std::string_view text) {
    write_whole(stderr, "stderr", status_line_text(symbol, text));
}

void warning_line(std::string_view text) { write_whole(stderr, "stderr", warning_line_text(text)); }

void write_output_line(std::string_view text) { write_whole(stdout, "stdout", with_line_feed(text)); }

void write_error_line(std::string_view text) { write_whole(stderr, "stderr", with_line_feed(text)); }

}  // namespace vyr::kiv
