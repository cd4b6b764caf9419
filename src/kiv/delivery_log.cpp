/*
 * Turns poll-loop events into message log records, each passed through append_quietly, which drops
 * the append's result so a failed write never reaches the caller.
 */
#include "kiv/delivery_log.h"

#include "common/message_log.h"

namespace vyr::kiv {
namespace {

// A log that cannot be written must not disturb the loop's own output, whose lines are fixed.
void append_quietly(common::LogRecord record) { (void)common::append_log_record(std::move(record)); }

}  // namespace

// Parameters run id then sender, but message_record takes sender first; both are string views, so
// the compiler would not catch a swap.
void record_shown_live(std::string_view id, std::string_view sender, std::string_view body) {
    append_quietly(common::message_record("live", sender, id, body));
}

void record_queued_busy(std::string_view id, std::string_view sender, std::string_view body, std::int64_t row) {
    auto record = common::message_record("queued", sender, id, body);
    record.why = "busy";
    record.row = row;
    append_quietly(std::move(record));
}

void record_taken(std::string_view id, std::string_view sender, std::string_view body, std::int64_t row) {
    auto record = common::message_record("taken", sender, id, body);
    record.row = row;
    append_quietly(std::move(record));
}

void record_fired(std::string_view id, const PulseEntry& entry, std::int64_t row) {
    // The agent is both sender and recipient of its own pulse.
    auto record = common::message_record("fired", id, id, entry.message);
    record.id = common::new_record_id('p');
    record.row = row;
    // The time the pulse was set for, not when it fired.
    record.due = entry.epoch;
    append_quietly(std::move(record));
}

}  // namespace vyr::kiv
