#include "fleet/relay_outbox.h"

#include <set>
#include <string>

#include "common/agent_id.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "fleet/outbox_waves.h"

namespace vyr::fleet {
namespace {

std::string pair_of(const OutboundRow& row) { return row.from_id + '\0' + row.to_id + '\0' + row.to_node; }

// A row the broker will never take leaves the outbox, so the rows behind it go on; it is kept in
// the fleet file for the operator and said once.
void set_row_aside(const common::SqliteDb& db, ProblemLog& log, const OutboundRow& row, const std::string& why) {
    const std::string address = row.to_node.empty() ? row.to_id : row.to_id + "@" + row.to_node;
    if (auto moved = set_aside_outbound(db, row, why); !moved) {
        log.report("cannot set aside message " + row.msg_id + ": " + moved.error().message);
        return;
    }
    log.say("set aside message " + row.msg_id + " for " + common::shown_id(address) + ": " + why +
            "; kept in kivery/.fleet");
}

}  // namespace

RelayTurn relay_outbox(Broker& broker, const common::SqliteDb& db, ProblemLog& log) {
    RelayTurn turn;
    auto rows = unsent_outbound(db, kRelayRead);
    if (!rows) {
        log.report("cannot read the outbox: " + rows.error().message);
        turn.paused = true;
        return turn;
    }
    turn.read = rows->size();
    std::vector<std::int64_t> sent;
    std::set<std::string> stopped;  // pairs with a failed publish: their later rows wait
    for (const auto& wave : publish_waves(*rows)) {
        std::vector<OutboundRow> batch;
        for (const std::size_t i : wave) {
            if (!stopped.contains(pair_of((*rows)[i]))) batch.push_back((*rows)[i]);
        }
        if (batch.empty()) continue;
        const PublishResults results = publish_outbound(broker, batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!results.refused[i].empty()) {
                set_row_aside(db, log, batch[i], results.refused[i]);
            } else if (results.acked[i]) {
                sent.push_back(batch[i].seq);
                if (common::trace_enabled()) {
                    log.say("relayed " + batch[i].msg_id + " to " + batch[i].to_id +
                            (batch[i].to_node.empty() ? " (held)" : "@" + batch[i].to_node));
                }
            } else {
                stopped.insert(pair_of(batch[i]));
            }
        }
        if (!results.problem.empty()) {
            log.report("relay paused: " + results.problem);
            turn.paused = true;
            break;
        }
    }
    if (!sent.empty()) common::test_point("fleet-published");
    if (auto marked = mark_sent(db, sent); !marked) {
        log.report("cannot mark relayed messages: " + marked.error().message);
        turn.paused = true;
    }
    return turn;
}

}  // namespace vyr::fleet
