// The Windows build's bridge: its NATS client is compiled in without TLS, so a tls:// broker is
// refused before connecting, with the reason; the other settings are refused as on Linux.
#include <gtest/gtest.h>

#include "support/agent_home.h"
#include "support/kiv_child.h"

namespace vyr::test {
namespace {

struct Refusal {
    const char* name;
    std::string fleet;
    std::string err;
};

TEST(BridgeWindows, RefusesWhatItCannotConnectToBeforeConnecting) {
    const std::string no_tls = " needs TLS, which this build of kiv lacks (its NATS client is built without OpenSSL); "
                               "use a nats:// broker on this machine, or reach one through a tunnel\n";
    const std::vector<Refusal> cases{
        {"tls on loopback", "tls://127.0.0.1:4222", "kiv: tls://127.0.0.1:4222" + no_tls},
        {"tls with credentials", "TLS://u:p@broker.example:4222", "kiv: TLS://u:p@broker.example:4222" + no_tls},
        {"tls among others", "nats://127.0.0.1:1, tls://10.0.0.9:4222", "kiv: tls://10.0.0.9:4222" + no_tls},
        {"remote without credentials", "nats://10.0.0.9:4222",
         "kiv: nats://10.0.0.9:4222 is not on this machine and no credentials are given (VYR_FLEET_CREDS or "
         "user:password@ in the URL); pass --insecure to connect anyway\n"},
    };
    for (const auto& c : cases) {
        AgentHome home;
        const KivResult result =
            run_kiv({"bridge"}, home.options({{"VYR_FLEET", c.fleet}, {"VYR_NODE", "n1"}, {"VYR_FLEET_CREDS", std::nullopt}}));
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

}  // namespace
}  // namespace vyr::test
