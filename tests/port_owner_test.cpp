// Who listens on a loopback port, and which addresses a sender may use at all.
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include "common/kivery.h"
#include "common/registry.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"

namespace vyr::platform {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address with a port,
// with IPv6 in brackets.
SocketAddress address(const char* text) { return *parse_socket_address(text); }

TEST(Loopback, OnlyLoopbackAddressesCount) {
    const struct {
        const char* text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:1", true},     {"127.255.3.4:1", true},  {"[::1]:1", true},         {"126.0.0.1:1", false},
        {"192.0.2.2:47001", false}, {"0.0.0.0:1", false},    {"[::]:1", false},         {"[::2]:1", false},
        {"[::ffff:127.0.0.1]:1", false}, {"128.0.0.1:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_loopback(address(c.text)), c.loopback);
    }
}

TEST(Loopback, WhichListenersAConnectionReaches) {
    const struct {
        const char* bound;
        const char* target;
        bool reaches;
    } cases[] = {
        {"127.0.0.1:80", "127.0.0.1:80", true},
        {"127.0.0.1:80", "127.0.0.1:81", false},
        {"127.0.0.2:80", "127.0.0.1:80", false},
        {"0.0.0.0:80", "127.0.0.1:80", true},
        {"[::]:80", "127.0.0.1:80", true},
        {"[::ffff:127.0.0.1]:80", "127.0.0.1:80", true},
        {"[::1]:80", "127.0.0.1:80", false},
        {"0.0.0.0:80", "[::1]:80", false},
        {"[::]:80", "[::1]:80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bound) + " <- " + c.target);
        EXPECT_EQ(listener_reaches(address(c.bound), address(c.target)), c.reaches);
    }
}

TEST(PortOwner, TheListeningProcessIsTheOwner) {
    auto mine = listen_loopback(4);
    ASSERT_TRUE(mine.has_value());
    const std::uint16_t my_port = *local_port(*mine);
    const auto answer = owns_listening_port(current_pid(), my_port);
    // An empty answer means the system could not tell, which differs from false. It is accepted on
    // Windows only; elsewhere the comparison below fails on it.
    if (!answer && test::on_windows()) {
        GTEST_SKIP() << "the system does not say who owns a listening port (Wine reports owner pid 0)";
    }
    EXPECT_EQ(answer, true);

    test::AgentHome home;
    auto other = home.start_poll("o");
    // The registry lookup below is dereferenced unchecked, so the agent has to be listening first.
    ASSERT_TRUE(test::wait_until_listening("o", 20000)) << other->err();
    const auto other_port = parse_socket_address(*common::lookup_address("o", common::kivery_dir()))->port;
    EXPECT_EQ(owns_listening_port(current_pid(), other_port), false) << "another process's port";
    EXPECT_EQ(owns_listening_port(other->pid(), other_port), true);
    // This process still listens on my_port, so false here means a different owner and not an
    // unused port.
    EXPECT_EQ(owns_listening_port(other->pid(), my_port), false);

    auto closed = listen_loopback(1);
    // The port number is read while the socket is still open, since a closed one can no longer
    // report it.
    const std::uint16_t closed_port = *local_port(*closed);
    close_socket(*closed);
    EXPECT_EQ(owns_listening_port(current_pid(), closed_port), false) << "nobody listens there";
    // owns_listening_port gives false both for another owner and for no listener; port_listener
    // tells the two apart.
    EXPECT_EQ(port_listener(current_pid(), address(("127.0.0.1:" + std::to_string(closed_port)).c_str())),
              PortListener::nobody);
}

}  // namespace
}  // namespace vyr::platform
