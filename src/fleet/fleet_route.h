#pragma once
// Where `kiv send` takes a message in a home that has joined a fleet: an id this home knows stays
// local exactly as before; `id@node` of a node the roster knows and an id the roster places on one
// other node (or listening on one only) go to the outbox; an id that no node holds is held in the
// stream until it appears; an id that several nodes hold is refused with the choices, and so is
// a node the roster does not know (unless the sender asks to hold it). Letter case is forgiven as
// for local ids: the roster's spelling is taken.
#include <expected>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "common/sqlite_db.h"
#include "fleet/fleet_names.h"
#include "platform/error.h"

namespace vyr::fleet {

/// True when the id is an agent of this home: registered, or with a perch.
bool agent_known_here(const std::string& id, const common::Path& kivery);

/// The parts of an address `id@node` that names a node by its rule and an agent by the id rule;
/// none for any other text (an id of this home may hold '@' too).
std::optional<NodeAddress> node_address(std::string_view address);

struct FleetRoute {
    enum class Kind { local, remote, held, ambiguous, unknown_node } kind = Kind::local;
    std::string id;                    // the recipient's id on its node
    std::string node;                  // remote, unknown_node: the node
    std::vector<std::string> choices;  // ambiguous: each `id@node`; unknown_node: the nodes known
};

/// Decides where a message for the address goes. Without a fleet every address is local; a fleet
/// file that cannot be read places it nowhere (held).
FleetRoute route_address(const std::string& address, const common::Path& kivery, bool hold_unknown_node = false);

/// The same for an address that is not an agent of this home, on the open fleet file; an error
/// when the roster copy cannot be read, so that a sender never takes a failed read for an id no
/// node holds.
std::expected<FleetRoute, Error> route_fleet_address(const std::string& address, const common::SqliteDb& fleet,
                                                     bool hold_unknown_node);

}  // namespace vyr::fleet
