// Where file names ignore letter case (Windows), alice, Alice and ALICE share one perch and one
// pulse file, so they are one agent for every command and for the poll loop; elsewhere they are
// three agents.
#include <gtest/gtest.h>

#include "common/kivery.h"
#include "common/registry.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"

namespace vyr::test {
namespace {

constexpr int kStartMs = 30000;

TEST(LetterCase, EverySpellingReachesTheOneAgentWhereNamesIgnoreCase) {
    AgentHome home;
    auto agent = home.start_poll("alice");
    ASSERT_TRUE(wait_until_listening("alice", kStartMs)) << agent->err();

    if (!platform::names_ignore_case()) {
        // Another id, one letter from a known one: a slip until the sender says it is a new agent.
        const auto refused = run_kiv({"send", "Alice", "hi", "--from", "bob"}, home.options());
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "kiv: no agent Alice in this home; did you mean alice? (for a new agent that will start "
                               "later, add --new-agent)\n");
    }
    const auto sent = run_kiv({"send", "Alice", "hi", "--from", "bob", "--new-agent"}, home.options());
    EXPECT_EQ(sent.status, 0) << sent.err;
    if (!platform::names_ignore_case()) {
        // Another agent: queued for Alice, and alice sees nothing of it.
        EXPECT_EQ(common::stored_agent_id("Alice"), "Alice");
        EXPECT_EQ(queued_messages("Alice"), (std::vector<std::pair<std::string, std::string>>{{"bob", "hi"}}));
        EXPECT_EQ(agent->out(), "");
        return;
    }
    EXPECT_EQ(common::stored_agent_id("ALICE"), "alice");
    EXPECT_TRUE(agent->wait_for_out(msg_event("bob", "hi"), 10000)) << sent.err;
    EXPECT_FALSE(common::lookup_address("Alice", common::kivery_dir()));

    // A second loop under another spelling is the same agent's duplicate.
    const auto second = run_kiv({"poll", "ALICE", "msg"}, home.options(), kStartMs);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("DUPLICATE:alice already has an active listener"), std::string::npos) << second.err;

    const auto stopped = run_kiv({"stop", "Alice"}, home.options());
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(agent->wait_exit(10000), 0);
    EXPECT_TRUE(agent->err().ends_with(status_text("\u2716", "TERMINATED:alice"))) << agent->err();
}

}  // namespace
}  // namespace vyr::test
