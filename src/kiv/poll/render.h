#pragma once
// What the poll loop writes: events for the host on standard output, status, warning and trace
// lines for people on standard error. Every line is one stdio call, so that lines of two loops in
// one process never interleave; a failed write is a fatal stop naming the stream.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::kiv {

inline constexpr std::string_view kCheck = "\u2713";
inline constexpr std::string_view kCross = "\u2716";

/// True for the one text that goes out unchanged: the dropped-file event (file_drop_event) that
/// agent <sender> forwards to its companion <sender>-psyche, naming <sender> as its origin.
bool is_forwarded_file_drop(std::string_view own_id, std::string_view sender, std::string_view body);

/// The three parts of a fired pulse's message, as the pulse firing wrote them.
struct PulseBody {
    std::string target, fired, text;
};

/// Writes one delivered message as an event (and its line feed) and flushes standard output.
void emit_event(std::string_view own_id, std::string_view sender, std::string_view body);

/// The event text emit_event writes, line feed included.
std::string render_event(std::string_view own_id, std::string_view sender, std::string_view body);

/// True when the text starts with "<EVENT " and ends with "</EVENT>".
bool is_event_text(std::string_view text);

/// The target, fired and text of a "TIMED PULSE (target=…; fired=…): text" body; none otherwise.
std::optional<PulseBody> parse_pulse_body(std::string_view body);

/// &, <, > and the double quote as entities.
std::string escape_attr(std::string_view text);

/// escape_attr, and line feeds as "<br>".
std::string escape_text(std::string_view text);

/// The event a loop sends to its companion when the host dropped a file; no line feed.
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view own_id);

/// Cyan "<symbol> <text>" on standard error.
void status_line(std::string_view symbol, std::string_view text);
std::string status_line_text(std::string_view symbol, std::string_view text);

/// Red "⚠ <text>" on standard error.
void warning_line(std::string_view text);
std::string warning_line_text(std::string_view text);

/// The text and a line feed on standard output, flushed.
void write_output_line(std::string_view text);

/// The text and a line feed on standard error, without colour.
void write_error_line(std::string_view text);

/// Writes the bytes with one fwrite and flushes; a failure is a fatal stop
/// "Failed to write to <stream_name>: <cause>".
void write_whole(std::FILE* stream, std::string_view stream_name, std::string_view bytes);

}  // namespace vyr::kiv
