#include "fleet/move_spooled.h"

#include "common/registry.h"
#include "common/spool.h"
#include "common/test_point.h"
#include "fleet/fleet_names.h"
#include "fleet/fleet_store.h"
#include "platform/files.h"

namespace vyr::fleet {
namespace {

struct Sender {
    std::string id;
    std::string node;  // empty: this node
};

// A local agent whose id is the whole text stays this node's, as an address would.
Sender sender_of(const std::string& from, const common::Path& kivery, const std::set<std::string>& fleet_nodes) {
    const auto split = split_node_address(from);
    if (!split || !fleet_nodes.contains(split->node)) return {from, {}};
    if (common::lookup_address(from, kivery) || common::entry_exists(kivery / platform::path_from_utf8(from))) {
        return {from, {}};
    }
    return {split->id, split->node};
}

}  // namespace

std::expected<std::size_t, Error> move_spooled(const common::SqliteDb& fleet_db, const common::Path& kivery,
                                               std::string_view id, std::string_view node,
                                               const std::set<std::string>& fleet_nodes) {
    auto take = common::begin_take(id, kivery, common::TakeKind::all);
    if (!take) return std::unexpected(take.error());
    std::size_t moved = 0;
    for (const auto& row : take->rows) {
        const Sender sender = sender_of(row.from_id, kivery, fleet_nodes);
        if (auto queued = queue_outbound(fleet_db, id, node, sender.id, sender.node, row.body); !queued) {
            return std::unexpected(queued.error());
        }
        common::test_point("fleet-moved");
        if (auto marked = common::mark_taken(*take, row.id); !marked) return std::unexpected(marked.error());
        ++moved;
    }
    return moved;
}

}  // namespace vyr::fleet
