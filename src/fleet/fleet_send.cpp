#include "fleet/fleet_send.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "common/agent_id.h"
#include "common/message_log.h"
#include "common/sqlite_db.h"
#include "fleet/bridge_lock.h"
#include "fleet/bridge_wake.h"
#include "fleet/fleet_route.h"
#include "fleet/fleet_size.h"
#include "fleet/fleet_store.h"

namespace vyr::fleet {
namespace {

// A message a person sends is worth more rounds of the busy time-out than one.
constexpr std::chrono::seconds kOutboxPatience{30};

// Why the broker would never take the message (larger than the limit the bridge last learned from
// the server, counted as the bridge publishes it); none when it would, or the limit is not known.
std::optional<std::string> too_large(const common::SqliteDb& fleet, const std::string& from, const std::string& body) {
    const auto text = meta_value(fleet, "max_payload");
    const std::int64_t limit = text ? std::atoll(text->c_str()) : 0;
    if (limit <= 0) return std::nullopt;
    const std::int64_t size = fleet_payload_size(body, from, meta_value(fleet, "node").value_or(""));
    if (size <= limit) return std::nullopt;
    return too_large_text(size, limit);
}

// The sender's line of the message log, as a local send writes it, under the message's fleet id.
std::optional<std::string> log_sent(const OutboundRow& row, const std::string& to, const std::string& from,
                                    const std::string& body) {
    common::LogRecord record = common::message_record("sent", from, to, body);
    record.id = row.msg_id;
    record.outcome = "queued";
    record.why = "fleet";
    if (auto logged = common::append_log_record(std::move(record)); !logged) return logged.error().message;
    return std::nullopt;
}

void say_no_bridge() {
    std::cerr << "kiv: no bridge runs for this home; the message waits in the outbox until `kiv bridge` runs\n";
}

}  // namespace

std::expected<const common::SqliteDb*, Error> FleetSender::outbox(const common::Path& kivery) {
    const common::Path file = fleet_file(kivery);
    if (fleet_ && file == held_file_ && held_id_ && platform::file_id(file) == held_id_) return &*fleet_;
    fleet_.reset();
    // One connection for the route, the size check and the commit: each open of the fleet file
    // is a dozen system calls and a round of its locks, and the schema read with it.
    auto opened = common::patiently(kOutboxPatience, [&] { return open_fleet_store(kivery); });
    if (!opened) return std::unexpected(opened.error());
    // The row has to outlive this process, not the machine: nats-server (2.9, file store)
    // acknowledges a publish while the message is only in its page cache and writes its files to
    // disk every two minutes, so a power cut can take an acknowledged message there anyway. A
    // NORMAL commit in write-ahead-log mode is with the operating system when it returns, so no
    // process crash loses it; FULL added an fsync of the log under the write lock to every send
    // (0.2-4 ms on our disks), and four senders then waited on each other past the busy time-out.
    // The relay brings the rows to the disk before it publishes them (sync_outbox), so an id that
    // went out is never drawn again after a power cut.
    common::keep_statements(*opened);
    (void)common::execute(*opened, "PRAGMA synchronous = NORMAL");
    // Copying the log into the file is left to the bridge, which commits once a wave, and to the
    // last connection's close. Past the log's size threshold every commit starts a copy, and while
    // other senders keep writing none of them can finish it: each send then synced the log and the
    // file to the disk (seen: a sync for every two messages, with four senders).
    (void)common::execute(*opened, "PRAGMA wal_autocheckpoint = 0");
    fleet_ = std::move(*opened);
    held_file_ = file;
    held_id_ = platform::file_id(file);
    return &*fleet_;
}

std::optional<int> FleetSender::send(std::string& address, const std::string& from, const std::string& body,
                                     bool quiet, bool may_queue, std::string* msg_id, bool hold_unknown_node) {
    const common::Path kivery = common::kivery_dir();
    if (!fleet_joined(kivery) || agent_known_here(address, kivery)) return std::nullopt;
    auto opened = outbox(kivery);
    if (!opened) {
        std::cerr << "kiv: could not queue the message for " << common::shown_id(address)
                  << " in the fleet outbox: " << opened.error().message << "\n";
        return 1;
    }
    const common::SqliteDb& fleet = **opened;
    const auto routed = common::patiently(kOutboxPatience, [&] {
        return route_fleet_address(address, fleet, hold_unknown_node);
    });
    if (!routed) {
        fleet_.reset();
        std::cerr << "kiv: could not read the fleet roster to place " << common::shown_id(address) << ": "
                  << routed.error().message << "\n";
        return 1;
    }
    const FleetRoute& route = *routed;
    switch (route.kind) {
        case FleetRoute::Kind::local:
            address = route.id;
            return std::nullopt;
        case FleetRoute::Kind::ambiguous: {
            std::cerr << "kiv: " << common::shown_id(address) << " is held by more than one node; send to one of:";
            for (const auto& choice : route.choices) std::cerr << " " << common::shown_id(choice);
            std::cerr << "\n";
            return 1;
        }
        case FleetRoute::Kind::unknown_node: {
            std::cerr << "kiv: the fleet has no node " << route.node << " (nodes:";
            for (const auto& node : route.choices) std::cerr << " " << node;
            if (route.choices.empty()) std::cerr << " none yet";
            std::cerr << "); to keep the message until that node joins, send it with --hold\n";
            return 1;
        }
        case FleetRoute::Kind::remote:
        case FleetRoute::Kind::held:
            break;
    }
    const std::string to = route.kind == FleetRoute::Kind::remote ? route.id + "@" + route.node : route.id;
    if (const auto why = too_large(fleet, from, body)) {
        std::cerr << "kiv: the message is too large for the fleet: " << *why << "\n";
        return 1;
    }
    if (!may_queue) {
        std::cerr << "kiv: " << common::shown_id(address)
                  << " is not in this home; a message for another node always waits in the fleet outbox; "
                     "not queued (--no-queue)\n";
        return kRefusedStatus;
    }
    auto queued = common::patiently(kOutboxPatience, [&] {
        return queue_outbound(fleet, route.id, route.node, from, "", body);
    });
    if (!queued) {
        fleet_.reset();  // opened afresh for the next message, whatever went wrong with this one
        std::cerr << "kiv: could not queue the message for " << common::shown_id(to)
                  << " in the fleet outbox: " << queued.error().message << "\n";
        return 1;
    }
    // Whether a bridge runs at all is for the warning below; the nudge needs only the bridge's sign.
    const bool bridged = quiet || bridge_running(kivery);
    if (bridged) nudge_bridge(kivery);
    const auto log_problem = log_sent(*queued, to, from, body);
    if (msg_id) *msg_id = queued->msg_id;
    if (!quiet) {
        const std::string tag = " (message " + queued->msg_id + ")";
        if (route.kind == FleetRoute::Kind::remote) {
            std::cerr << "kiv: queued for " << common::shown_id(to) << tag << "\n";
        } else {
            std::cerr << "kiv: no node holds " << common::shown_id(route.id)
                      << " yet; the fleet keeps the message until it appears" << tag << "\n";
        }
        if (!bridged) say_no_bridge();
        if (log_problem) std::cerr << "kiv: warning: " << *log_problem << "\n";
    }
    return 0;
}

}  // namespace vyr::fleet
