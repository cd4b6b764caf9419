#pragma once
// What `kiv peek` shows: one block per queued message, oldest first, for a person or a script.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool.h"

namespace vyr::kiv {

/// "#<id> from <sender or -> at <local ISO 8601 time> (<how long ago>)\n<body>\n\n" for each row.
std::string render_peek(const std::vector<common::SpoolRow>& rows, std::int64_t now);

/// One JSON array of {id, from, body, created_at, created_time}; created repeats created_time for
/// scripts of the last release.
nlohmann::ordered_json peek_json(const std::vector<common::SpoolRow>& rows);

}  // namespace vyr::kiv
