#include <algorithm>
#include <cstdio>

#include "common/trace.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/render.h"

namespace vyr::kiv {
namespace {

// A message inside the trace's list: quotes and backslashes escaped, control characters visible.
std::string quoted_for_trace(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // The C1 controls U+0080..U+009F are two bytes in UTF-8.
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(text[++i]));
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string entries_for_trace(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + std::to_string(entries[i].epoch) + ", " + quoted_for_trace(entries[i].message) + ")";
    }
    return out + "]";
}

}  // namespace

std::optional<std::int64_t> next_epoch(const std::vector<PulseEntry>& entries) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const auto& entry : entries) {
        if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
    }
    return next;
}

std::pair<std::vector<PulseEntry>, std::size_t> fire_due(const std::vector<PulseEntry>& entries, std::string_view id) {
    const std::int64_t now = now_secs();
    std::vector<PulseEntry> pending;
    pending.reserve(entries.size());
    std::size_t fired = 0;
    for (const auto& entry : entries) {
        if (entry.epoch > now) {
            pending.push_back(entry);
        } else {
            fire_pulse(entry, id);
            ++fired;
        }
    }
    return {std::move(pending), fired};
}

std::optional<platform::FileTime> drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view id,
                                                       const Path& path) {
    if (common::trace_enabled()) write_error_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
    if (cache.empty()) {
        if (common::trace_enabled()) write_error_line("[DRAIN-DEBUG] cache empty, returning early");
        return std::nullopt;
    }
    const std::int64_t now = now_secs();
    if (common::trace_enabled()) {
        write_error_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + entries_for_trace(cache));
    }
    auto [pending, fired] = fire_due(cache, id);
    if (common::trace_enabled()) {
        write_error_line("[DRAIN-DEBUG] fired=" + std::to_string(fired) + ", remaining=" + std::to_string(pending.size()));
    }
    if (fired == 0) return std::nullopt;
    auto rewrite = rewrite_keeping_additions(path, cache, std::move(pending));
    cache = std::move(rewrite.entries);
    return rewrite.mtime;
}

}  // namespace vyr::kiv
