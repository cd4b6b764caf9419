#include "fleet/relay_outbox.h"

#include <map>
#include <set>
#include <string>

#include "common/agent_id.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "fleet/outbox_waves.h"

namespace vyr::fleet {
namespace {

std::string pair_of(const OutboundRow& row) { return row.from_id + '\0' + row.to_id; }

// A message to a node names its sender's last message to the same id that went held for no node:
// the receiving node hands that one over first, wherever the two come from.
void name_held_before(const common::SqliteDb& db, std::map<std::string, std::string>& held, OutboundRow& row) {
    if (row.to_node.empty()) return;
    const std::string pair = pair_of(row);
    auto known = held.find(pair);
    if (known == held.end()) known = held.emplace(pair, last_held_message(db, row.from_id, row.to_id).value_or("")).first;
    row.held_before = known->second;
}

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
    if (!rows->empty()) {
        turn.last_seq = rows->back().seq;
        if (auto synced = sync_outbox(db); !synced) {
            log.report("cannot bring the outbox to the disk: " + synced.error().message);
            turn.paused = true;
            return turn;
        }
    }
    std::vector<std::int64_t> sent;
    std::set<std::string> stopped;  // pairs with a failed publish: their later rows wait
    std::map<std::string, std::string> held;  // pair -> its last message held for no node
    for (const auto& wave : publish_waves(*rows)) {
        std::vector<OutboundRow> batch;
        for (const std::size_t i : wave) {
            if (stopped.contains(pair_of((*rows)[i]))) continue;
            batch.push_back((*rows)[i]);
            name_held_before(db, held, batch.back());
        }
        if (batch.empty()) continue;
        const PublishResults results = publish_outbound(broker, batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!results.refused[i].empty()) {
                set_row_aside(db, log, batch[i], results.refused[i]);
            } else if (results.acked[i]) {
                sent.push_back(batch[i].seq);
                if (batch[i].to_node.empty()) {
                    held[pair_of(batch[i])] = batch[i].msg_id;
                    if (auto noted = note_held_message(db, batch[i].from_id, batch[i].to_id, batch[i].msg_id); !noted) {
                        log.report("cannot note a held message: " + noted.error().message);
                    }
                }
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
