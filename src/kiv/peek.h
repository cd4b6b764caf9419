#pragma once
// The text `kiv peek` prints: one block per queued message, oldest first.
#include <string>
#include <vector>

#include "common/spool.h"

namespace vyr::kiv {

/// "#<id> from <sender or -> at <local timestamp>\n<body>\n\n" for each row.
std::string render_peek(const std::vector<common::SpoolRow>& rows);

}  // namespace vyr::kiv
