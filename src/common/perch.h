#pragma once
// Marker files in an agent's perch: only their presence counts, and every operation on them
// is silent. Also the local timestamp that records and the trigger line carry.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/kivery.h"

namespace vyr::common {

Path idle_ready_path(std::string_view id);
bool idle_ready_exists(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);

/// Writes .has-messages in the perch; a missing perch is not created.
void touch_has_messages(std::string_view id);

/// Sign-off clean-up: ready, poison, .idle-ready, .has-messages, then inbox message files.
void clear_perch(const Path& perch, std::string_view id);

/// Removes every message file of the folder; an unlistable folder is left alone.
void remove_message_files(const Path& inbox);

/// True when the part of the name after its last dot is exactly "msg".
bool is_message_file(std::string_view file_name);

/// Writes an empty file (created or truncated); false when that failed.
bool write_empty_file(const Path& path);

/// Removes a file, ignoring every failure.
void remove_file_quietly(const Path& path);

/// "2026-01-05 14:03:07 PST": local time now, labelled by its UTC offset.
std::string local_timestamp();

/// The same text for the given Unix second.
std::string local_timestamp_at(std::int64_t unix_seconds);

}  // namespace vyr::common
