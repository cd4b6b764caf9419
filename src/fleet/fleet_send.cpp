#include "fleet/fleet_send.h"

#include <chrono>
#include <iostream>

#include "common/agent_id.h"
#include "common/sqlite_db.h"
#include "fleet/bridge_lock.h"
#include "fleet/bridge_wake.h"
#include "fleet/fleet_route.h"
#include "fleet/fleet_store.h"

namespace vyr::fleet {
namespace {

// A message a person sends is worth more rounds of the busy time-out than one.
constexpr std::chrono::seconds kOutboxPatience{30};

std::expected<OutboundRow, Error> queue_patiently(const common::Path& kivery, const FleetRoute& route,
                                                 const std::string& from, const std::string& body) {
    return common::patiently(kOutboxPatience, [&] { return queue_outbound(kivery, route.id, route.node, from, body); });
}

void say_no_bridge() {
    std::cerr << "kiv: no bridge runs for this home; the message waits in the outbox until `kiv bridge` runs\n";
}

}  // namespace

std::optional<int> send_through_fleet(std::string& address, const std::string& from, const std::string& body,
                                      bool quiet, bool may_queue) {
    const common::Path kivery = common::kivery_dir();
    const FleetRoute route = route_address(address, kivery);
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
        case FleetRoute::Kind::remote:
        case FleetRoute::Kind::held:
            break;
    }
    const std::string to = address;
    if (!may_queue) {
        std::cerr << "kiv: " << common::shown_id(to)
                  << " is not in this home; a message for another node always waits in the fleet outbox; "
                     "not queued (--no-queue)\n";
        return kRefusedStatus;
    }
    auto queued = queue_patiently(kivery, route, from, body);
    if (!queued) {
        std::cerr << "kiv: could not queue the message for " << common::shown_id(to)
                  << " in the fleet outbox: " << queued.error().message << "\n";
        return 1;
    }
    const bool bridged = bridge_running(kivery);
    if (bridged) nudge_bridge(kivery);
    if (!quiet) {
        if (route.kind == FleetRoute::Kind::remote) {
            std::cerr << "kiv: queued for " << common::shown_id(route.id) << "@" << route.node << "\n";
        } else {
            std::cerr << "kiv: no node holds " << common::shown_id(route.id)
                      << " yet; the fleet keeps the message until it appears\n";
        }
        if (!bridged) say_no_bridge();
    }
    return 0;
}

}  // namespace vyr::fleet
