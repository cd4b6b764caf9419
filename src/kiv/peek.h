#pragma once
// What `kiv peek` shows: one block per queued message, oldest first, for a person or a script.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/spool.h"

namespace vyr::kiv {

/// The message id (as kiv send printed it and kiv log shows it) of each spool row the log ties
/// to one; rows it does not know are left out.
using RowMessageIds = std::map<std::int64_t, std::string>;

/// "#<row> <message id> from <sender or -> at <local ISO 8601 time> (<how long ago>)\n<body>\n\n" for
/// each row; a row without a known message id leaves that word out.
std::string render_peek(const std::vector<common::SpoolRow>& rows, std::int64_t now, const RowMessageIds& ids = {});

/// One JSON array of {id, message, from, body, created_at, created_time}: id is the spool row,
/// message the message id or null; created repeats created_time for scripts of the last release.
nlohmann::ordered_json peek_json(const std::vector<common::SpoolRow>& rows, const RowMessageIds& ids = {});

}  // namespace vyr::kiv
