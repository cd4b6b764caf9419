#pragma once
// Where `kiv send` takes a message in a home that has joined a fleet: an id this home knows stays
// local exactly as before; `id@node` and an id the roster places on one other node go to the
// outbox; an id that no node holds is held in the stream until it appears; an id that several
// nodes hold is refused with the choices.
#include <string>
#include <vector>

#include "common/kivery.h"

namespace vyr::fleet {

struct FleetRoute {
    enum class Kind { local, remote, held, ambiguous } kind = Kind::local;
    std::string id;                    // the recipient's id on its node
    std::string node;                  // remote: the node
    std::vector<std::string> choices;  // ambiguous: each `id@node`
};

/// Decides where a message for the address goes. Without a fleet every address is local.
FleetRoute route_address(const std::string& address, const common::Path& kivery);

}  // namespace vyr::fleet
