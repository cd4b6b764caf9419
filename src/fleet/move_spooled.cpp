#include "fleet/move_spooled.h"

#include "common/spool.h"
#include "common/test_point.h"
#include "fleet/fleet_store.h"

namespace vyr::fleet {

std::expected<std::size_t, Error> move_spooled(const common::SqliteDb& fleet_db, const common::Path& kivery,
                                               std::string_view id, std::string_view node) {
    auto take = common::begin_take(id, kivery, common::TakeKind::all);
    if (!take) return std::unexpected(take.error());
    std::size_t moved = 0;
    for (const auto& row : take->rows) {
        // The sender travels as this home knew it, published by this node: a message that came
        // from another node (`x@n2`) reaches the agent as `x@n2@<this node>`, since no node may
        // speak for another.
        if (auto queued = queue_outbound(fleet_db, id, node, row.from_id, "", row.body); !queued) {
            return std::unexpected(queued.error());
        }
        common::test_point("fleet-moved");
        if (auto marked = common::mark_taken(*take, row.id); !marked) return std::unexpected(marked.error());
        ++moved;
    }
    return moved;
}

}  // namespace vyr::fleet
