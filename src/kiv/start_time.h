#pragma once
// When an agent's loop started, as an instant every zone reads alike. The record's "started" text
// is wall time with a label that only names the Pacific offsets, so it is the instant's last resort.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/types.h"

namespace vyr::kiv {

/// The Unix second of a stored start text ("2026-01-05 14:03:07 PST"). PST and PDT name their
/// offsets. PT stands for any other offset, so the text alone cannot be placed: with a bound (an
/// instant the start cannot be after, such as the record's last write) it is the latest instant,
/// at an offset of whole quarter hours between -12:00 and +14:00, not after the bound; without
/// one it is none.
std::optional<std::int64_t> parse_local_timestamp(std::string_view text, std::optional<std::int64_t> not_after);

/// The start of the record: its started_at, else (a record of an older release) its text placed
/// as parse_local_timestamp places it, bounded by the record's last write.
std::optional<std::int64_t> start_instant(const common::InfoJson& record, std::optional<std::int64_t> written_at);

}  // namespace vyr::kiv
