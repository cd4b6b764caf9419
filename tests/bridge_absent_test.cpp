// A build without the NATS client (a Windows build whose set-up could not fetch it) has no bridge,
// and says so in one line.
#include <gtest/gtest.h>

#include "support/agent_home.h"
#include "support/kiv_child.h"

namespace vyr::test {
namespace {

TEST(BridgeAbsent, TheBridgeSaysThisBuildHasNoFleetSupport) {
    AgentHome home;
    for (const auto& args : {std::vector<std::string>{"bridge"}, std::vector<std::string>{"bridge", "--stop"}}) {
        const KivResult result = run_kiv(args, home.options({{"VYR_FLEET", "nats://127.0.0.1:4222"}}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "kiv: this build has no fleet support (it was built without the NATS client)\n");
    }
}

}  // namespace
}  // namespace vyr::test
