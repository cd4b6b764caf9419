// The agents of a home at a glance: what each one does, what waits for it, its next pulse.
#include "kiv/agents.h"

#include <gtest/gtest.h>

#include "common/kivery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using kiv::AgentState;

// The rows describe an order of tests: a live registered process listens unless the system
// positively says the port is not its own; failing that, work in progress makes the agent busy;
// otherwise it is gone. Owning the port does not help when the registered process is dead, as the
// last row shows.
TEST(Agents, StateFromTheSystemsAnswers) {
    const struct {
        bool registered_alive;
        std::optional<bool> owns_port;
        bool working;
        AgentState state;
    } cases[] = {
        {true, true, false, AgentState::listening},
        {true, std::nullopt, false, AgentState::listening},  // the OS cannot tell
        {true, false, false, AgentState::gone},              // the pid now belongs to another program
        {true, false, true, AgentState::busy},
        {false, std::nullopt, true, AgentState::busy},
        {false, std::nullopt, false, AgentState::gone},
        {false, true, false, AgentState::gone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kiv::decide_agent_state(c.registered_alive, c.owns_port, c.working), c.state)
            << c.registered_alive << " " << c.owns_port.value_or(2) << " " << c.working;
    }
}

// Writes a listener's record whose pid is either a number or the text BUSY; in the BUSY cases
// below, the parent is the process whose life decides the state.
void write_record(const std::string& id, common::PidValue pid, std::optional<std::uint32_t> parent) {
    auto record = common::new_info_record(id, "msg", 0, "s", common::PerchState::Listener, parent, std::nullopt);
    record.pid = std::move(pid);
    common::write_info_record(id, record);
}

TEST(Agents, PerchesAndRegistryRowsMerged) {
    test::SandboxHome home;
    const fs::path kivery = common::kivery_dir();
    const std::uint32_t self = platform::current_pid();
    const std::uint32_t dead = test::exited_pid();

    // This agent has a registry row with the test's own pid, and the variable is kept to the end
    // of the test so that the listing runs while it still exists.
    auto listener = test::bound_listener("listening");
    fs::create_directories(common::perch_dir("busy"));
    write_record("busy", common::PidValue{std::string("BUSY")}, self);
    test::spit(common::perch_dir("busy") / "ready", "");
    fs::create_directories(common::perch_dir("stopped"));
    write_record("stopped", common::PidValue{std::string("BUSY")}, self);  // every stop removes ready
    fs::create_directories(common::perch_dir("done"));
    // Has the ready file like "busy", but its parent has exited, so the file alone must not make
    // it busy.
    write_record("done", common::PidValue{std::string("BUSY")}, dead);
    test::spit(common::perch_dir("done") / "ready", "");
    fs::create_directories(common::perch_dir("working"));
    // A live numeric pid with no registry row: the process is running but not listening, which
    // counts as busy.
    write_record("working", common::PidValue{self}, std::nullopt);
    fs::create_directories(common::perch_dir("crashed"));
    write_record("crashed", common::PidValue{dead}, std::nullopt);
    // "stale" exists only in the registry, with no perch folder, so the listing has to merge both
    // sources. "bad/id" holds a path separator and must be left out.
    test::sql_exec(kivery / ".registry", "INSERT INTO agents VALUES ('stale', '127.0.0.1:1', " + std::to_string(dead) +
                                             ", 'then');"
                                             "INSERT INTO agents VALUES ('bad/id', '127.0.0.1:2', 1, 'then');");
    // No agent of this tool can have that name (and Windows cannot even make the folder).
    if (!test::on_windows()) fs::create_directories(kivery / "con");
    ASSERT_TRUE(common::spool_message("busy", "x", "one", kivery));
    ASSERT_TRUE(common::spool_message("busy", "x", "two", kivery));
    // The later pulse is added first, so next_pulse has to be the smallest epoch and not simply
    // the first entry.
    ASSERT_TRUE(kiv::add_pulse("busy", 2000000000, "later"));
    ASSERT_TRUE(kiv::add_pulse("busy", 1900000000, "sooner"));

    const auto agents = kiv::list_agents();
    std::vector<std::string> ids;
    for (const auto& agent : agents) ids.push_back(agent.id);
    // Sorted by id, whichever source an agent came from. The checks below use positions in this
    // list, so a new agent here shifts their indexes.
    ASSERT_EQ(ids, (std::vector<std::string>{"busy", "crashed", "done", "listening", "stale", "stopped", "working"}));
    const auto& busy = agents[0];
    EXPECT_EQ(busy.state, AgentState::busy);
    // The record holds BUSY instead of a number, so there is no pid to show.
    EXPECT_EQ(busy.pid, std::nullopt);
    EXPECT_EQ(busy.mode, "msg");
    EXPECT_EQ(busy.queued, 2);
    EXPECT_EQ(busy.pulses, 2u);
    EXPECT_EQ(busy.next_pulse, 1900000000);
    EXPECT_EQ(agents[1].state, AgentState::gone);
    // A dead pid is still reported, beside the state that says it is gone.
    EXPECT_EQ(agents[1].pid, dead);
    EXPECT_EQ(agents[2].state, AgentState::gone);
    const auto& listening = agents[3];
    EXPECT_EQ(listening.state, AgentState::listening);
    EXPECT_EQ(listening.pid, self);
    EXPECT_EQ(listening.address, common::lookup_address("listening", kivery));
    EXPECT_EQ(listening.queued, 0);
    EXPECT_EQ(listening.pulses, 0u);
    EXPECT_EQ(listening.next_pulse, std::nullopt);
    EXPECT_EQ(agents[4].state, AgentState::gone);
    EXPECT_EQ(agents[4].address, "127.0.0.1:1");
    // The mode comes from the perch record, which a registry-only agent does not have.
    EXPECT_EQ(agents[4].mode, std::nullopt);
    EXPECT_EQ(agents[5].state, AgentState::gone);
    EXPECT_EQ(agents[6].state, AgentState::busy);
    EXPECT_EQ(agents[6].pid, self);

    // Listing created no spool, perch or registry row for anyone.
    EXPECT_FALSE(fs::exists(kivery / "listening" / "spool.db"));
    EXPECT_FALSE(fs::exists(kivery / "stale"));
    // The three rows are listening, stale and bad/id: a row that is dead or left out of the
    // listing is not deleted either.
    EXPECT_EQ(test::sql_int(kivery / ".registry", "SELECT COUNT(*) FROM agents"), 3);
}

TEST(Agents, AHomeThatDoesNotExistListsNothingAndIsNotCreated) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("VYR_HOME", platform::path_to_utf8(dir.path() / "absent"));
    // Each of the three listings is asked before the folder is checked, so none of them may create
    // the home on the way.
    EXPECT_TRUE(kiv::list_agents().empty());
    EXPECT_TRUE(kiv::list_all_pulses().empty());
    EXPECT_TRUE(kiv::list_pulses_of("a").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(Agents, AllPulsesByAgentSkippingFilesThatAreNoAgentsPulses) {
    test::SandboxHome home;
    // "b" is added before "a", yet the result must come back ordered by agent id.
    ASSERT_TRUE(kiv::add_pulse("b", 5, "b1"));
    ASSERT_TRUE(kiv::add_pulse("a", 7, "a1"));
    ASSERT_TRUE(kiv::add_pulse("a", 6, "a2"));
    // A pulse file with no entries gives no group at all, rather than an agent with an empty list.
    kiv::write_pulse_file(common::pulses_dir() / "empty.json", {});
    // The content is a valid pulse list, so only the file name can keep it out of the result.
    test::spit(common::pulses_dir() / "c.json.tmp", "[{\"epoch\":1,\"message\":\"m\"}]");
    if (!test::on_windows()) test::spit(common::pulses_dir() / "con.json", "[{\"epoch\":1,\"message\":\"m\"}]");
    const auto all = kiv::list_all_pulses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "a");
    // Pulses keep the order they were added in, not the order of their epochs: 7 stays before 6.
    // The last number is the place in that agent's own list, counted from 1, and so starts again
    // for "b".
    EXPECT_EQ(all[0].pulses, (std::vector<kiv::PulseEntry>{{"a1", 7, 1}, {"a2", 6, 2}}));
    EXPECT_EQ(all[1].id, "b");
    EXPECT_EQ(all[1].pulses, (std::vector<kiv::PulseEntry>{{"b1", 5, 1}}));
}

}  // namespace
}  // namespace vyr
