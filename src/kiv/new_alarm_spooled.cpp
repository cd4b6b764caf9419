// Finding the spool rows that fired pulses, so that a pulse whose row went in just before a crash
// is not fired a second time.
#include <string>

#include "common/clock.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "kiv/new_alarm.h"

namespace vyr::kiv {
namespace {

constexpr std::string_view kPulseHead = "TIMED PULSE (target=";

// The fired time is now in the local zone: four-digit year, and always this long.
constexpr std::size_t kFiredTimeLength = std::string_view("2025-12-14T09:05:00-08:00").size();

// Only rows of the agent to itself from the second on, with the pulse head: usually a handful.
constexpr std::string_view kPulseRows =
    "SELECT body, pulse_serial FROM messages WHERE from_id = ?1 AND created_at >= ?2 AND substr(body, 1, ?3) = ?4";

// The body fire_pulse wrote for the entry, whatever its fired time was.
bool fired_body_of(std::string_view body, std::string_view head, std::string_view tail) {
    return body.size() == head.size() + kFiredTimeLength + tail.size() && body.starts_with(head) &&
           body.ends_with(tail);
}

// The entry a row fired: the one with the row's serial, or for a row without one the first entry
// without a serial whose fired body the row holds.
std::optional<std::size_t> entry_fired_by(const std::optional<std::string>& body, std::optional<std::int64_t> serial,
                                          const std::vector<PulseEntry>& entries,
                                          const std::vector<std::pair<std::string, std::string>>& shapes) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (serial) {
            if (entries[i].serial == serial) return i;
        } else if (!entries[i].serial && body && fired_body_of(*body, shapes[i].first, shapes[i].second)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::size_t>> count_spooled_pulses(std::string_view id, const std::vector<PulseEntry>& entries,
                                                             std::int64_t since_second) {
    std::vector<std::size_t> counts(entries.size(), 0);
    if (entries.empty()) return counts;
    auto db = common::open_spool(id, common::kivery_dir());
    if (!db) return std::nullopt;
    auto statement = common::prepare(*db, kPulseRows);
    if (!statement) return std::nullopt;
    if (!common::bind_text(*statement, 1, id) || !common::bind_int64(*statement, 2, since_second) ||
        !common::bind_int64(*statement, 3, static_cast<std::int64_t>(kPulseHead.size())) ||
        !common::bind_text(*statement, 4, kPulseHead)) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> shapes;  // (head up to the fired time, tail)
    shapes.reserve(entries.size());
    for (const auto& entry : entries) {
        shapes.emplace_back(std::string(kPulseHead) + common::local_iso_time(entry.epoch) + "; fired=",
                            "): " + entry.message);
    }
    for (;;) {
        const auto row = common::step(*statement);
        if (!row) return std::nullopt;
        if (!*row) break;
        const auto fired = entry_fired_by(common::column_text(*statement, 0), common::column_int64(*statement, 1),
                                          entries, shapes);
        if (fired) ++counts[*fired];
    }
    return counts;
}

}  // namespace vyr::kiv
