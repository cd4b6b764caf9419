// Where `kiv send` takes an address in a home that has joined a fleet, from the home's copy of the
// fleet roster as the bridge keeps it: readings of the roster in turn, then the route.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "fleet/fleet_route.h"
#include "fleet/fleet_store.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

using fleet::FleetRoute;
using fleet::RosterEntry;

RosterEntry entry(const std::string& node, const std::string& id, bool listening, std::int64_t age = 0) {
    return RosterEntry{node, id, listening, 0, "", common::unix_seconds_now() - age};
}

struct Case {
    const char* name;
    std::vector<std::vector<RosterEntry>> readings;  // the roster as the bridge read it, in turn
    std::string address;
    bool hold = false;
    FleetRoute::Kind kind;
    std::string id;
    std::string node;
};

TEST(FleetRoute, TheRosterCopyPlacesAnAddress) {
    constexpr std::int64_t kWeek = 7 * 24 * 3600;
    const std::vector<Case> cases{
        {"one node holds it", {{entry("n2", "B", true)}}, "B", false, FleetRoute::Kind::remote, "B", "n2"},
        {"its node is away: known as last seen", {{entry("n2", "B", true)}, {entry("n3", "C", true)}}, "B", false,
         FleetRoute::Kind::remote, "B", "n2"},
        {"away longer than the hold: forgotten", {{entry("n2", "B", true, 2 * kWeek)}, {entry("n3", "C", true)}}, "B",
         false, FleetRoute::Kind::held, "B", ""},
        {"only one copy listens", {{entry("n2", "B", false), entry("n3", "B", true)}}, "B", false,
         FleetRoute::Kind::remote, "B", "n3"},
        {"moved while the old node is away", {{entry("n2", "B", true)}, {entry("n3", "B", true)}}, "B", false,
         FleetRoute::Kind::remote, "B", "n3"},
        {"two copies listen", {{entry("n2", "B", true), entry("n3", "B", true)}}, "B", false,
         FleetRoute::Kind::ambiguous, "B", ""},
        {"no node holds it", {{entry("n2", "B", true)}}, "C", false, FleetRoute::Kind::held, "C", ""},
        {"letter case of the id", {{entry("n2", "B", true)}}, "b", false, FleetRoute::Kind::remote, "B", "n2"},
        {"letter case of id and node", {{entry("n2", "B", true)}}, "b@N2", false, FleetRoute::Kind::remote, "B", "n2"},
        {"a node the roster does not know", {{entry("n2", "B", true)}}, "B@n9", false, FleetRoute::Kind::unknown_node,
         "B", "n9"},
        {"a home that has seen no other node yet", {{}}, "B@n9", false, FleetRoute::Kind::remote, "B", "n9"},
        {"held for a node that has not joined", {{entry("n2", "B", true)}}, "B@n9", true, FleetRoute::Kind::remote, "B",
         "n9"},
        {"this node", {{entry("n2", "B", true)}}, "B@N1", false, FleetRoute::Kind::local, "B", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto kivery = dir.path() / "kivery";
        std::filesystem::create_directories(kivery);
        ASSERT_TRUE(fleet::store_node(kivery, "n1"));
        auto db = fleet::open_fleet_store(kivery);
        ASSERT_TRUE(db);
        for (const auto& reading : c.readings) {
            ASSERT_TRUE(fleet::replace_roster(*db, reading, common::unix_seconds_now() - kWeek));
        }
        const FleetRoute route = fleet::route_address(c.address, kivery, c.hold);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.id, c.id);
        EXPECT_EQ(route.node, c.node);
    }
}

// A sender that took a failed read of the roster copy for an empty one would hold a message for a
// node's agent as one for an id that no node holds.
TEST(FleetRoute, AFleetFileWhoseRosterCannotBeReadPlacesNothing) {
    TempDir dir;
    const auto kivery = dir.path() / "kivery";
    std::filesystem::create_directories(kivery);
    auto db = common::open_database(fleet::fleet_file(kivery));
    ASSERT_TRUE(db);
    ASSERT_TRUE(common::execute(*db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    for (const char* address : {"B", "B@n2"}) {
        SCOPED_TRACE(address);
        const auto route = fleet::route_fleet_address(address, *db, false);
        ASSERT_FALSE(route) << static_cast<int>(route->kind);
        EXPECT_NE(route.error().message.find("roster"), std::string::npos) << route.error().message;
    }
}

}  // namespace
}  // namespace vyr::test
