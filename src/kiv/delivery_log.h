#pragma once
// The poll loop's lines in the home's message log: a message shown live, one it queued while its
// host was busy, one taken from its spool, a pulse fired. Each is written after the event or the
// acknowledgement it records, and never on a turn that had nothing to deliver.
#include <cstdint>
#include <string_view>

#include "kiv/new_alarm.h"

namespace vyr::kiv {

void record_shown_live(std::string_view id, std::string_view sender, std::string_view body);
void record_queued_busy(std::string_view id, std::string_view sender, std::string_view body, std::int64_t row);
void record_taken(std::string_view id, std::string_view sender, std::string_view body, std::int64_t row);
void record_fired(std::string_view id, const PulseEntry& entry, std::int64_t row);

}  // namespace vyr::kiv
