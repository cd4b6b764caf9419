#pragma once
// An agent that stopped here and now listens on another node: what waits for it in this home's
// spool goes after it through the fleet.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/sqlite_db.h"

namespace vyr::fleet {

/// Moves the messages waiting in the id's spool here to the outbox, addressed to id@node, oldest
/// first and one at a time: each is committed to the outbox before it is marked taken in the
/// spool, so a bridge killed between the two sends that one message twice and loses none. Each
/// sender travels whole, as this home wrote it. Returns how many moved.
std::expected<std::size_t, Error> move_spooled(const common::SqliteDb& fleet_db, const common::Path& kivery,
                                               std::string_view id, std::string_view node);

}  // namespace vyr::fleet
