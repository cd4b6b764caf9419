#include "common/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/kivery.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/sqlite_fixture.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Spooled = std::vector<std::pair<std::string, std::string>>;

Spooled spooled(const std::string& id) { return test::queued_messages(id); }

bool has_messages_marker(const std::string& id) {
    return common::entry_exists(common::perch_dir(id) / ".has-messages");
}

/// A loopback port on which nothing listens any more.
std::uint16_t closed_port() {
    auto socket = platform::listen_loopback(1);
    return *platform::local_port(*socket);
}

void register_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    ASSERT_TRUE(common::register_agent(id, address, common::kivery_dir()).has_value());
    test::sql_exec(common::kivery_dir() / ".registry",
                   "UPDATE agents SET pid = " + std::to_string(pid) + " WHERE id = '" + id + "'");
}

TEST(SendToAgent, ListeningRecipientGetsTheWireTextAndNothingIsQueued) {
    const struct {
        const char* sender;
        const char* body;
        const char* wire;
    } cases[] = {
        {"a", "hi", "__REPLY_TO__:a\nhi\n"},
        {"", "hi", "hi\n"},
        {"a", "two\nlines\n", "__REPLY_TO__:a\ntwo\nlines\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        test::SandboxHome home;
        common::AgentListener b = test::bound_listener("b");
        common::send_to_agent("b", c.sender, c.body);
        EXPECT_EQ(common::wait_for_message(b, Clock::now() + 5s), c.wire);
        EXPECT_EQ(spooled("b"), Spooled{});
        EXPECT_FALSE(has_messages_marker("b"));
    }
}

TEST(SendToAgent, UnregisteredRecipientGetsASpoolRowAndTheMarker) {
    for (const char* sender : {"a", ""}) {
        SCOPED_TRACE(sender);
        test::SandboxHome home;
        common::send_to_agent("b", sender, "hi");
        EXPECT_EQ(spooled("b"), (Spooled{{sender, "hi"}}));
        EXPECT_TRUE(has_messages_marker("b"));
    }
}

TEST(SendToAgent, UnreachableRecipientKeepsItsRowOnlyWhileItsProcessLives) {
    test::SandboxHome home;
    const std::uint32_t gone = test::exited_pid();
    ASSERT_FALSE(platform::process_alive(gone));
    const struct {
        const char* name;
        std::string address;
        std::uint32_t pid;
        bool row_stays;
    } cases[] = {
        {"exited process, dead port", "127.0.0.1:" + std::to_string(closed_port()), gone, false},
        {"this process, dead port", "127.0.0.1:" + std::to_string(closed_port()), platform::current_pid(), true},
        {"address that does not parse", "localhost:80", gone, true},
        {"empty address", "", gone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SandboxHome case_home;
        register_row("b", c.address, c.pid);
        const auto start = Clock::now();
        common::send_to_agent("b", "a", "hi");
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(common::lookup_address("b", common::kivery_dir()).has_value(), c.row_stays);
        EXPECT_EQ(spooled("b"), (Spooled{{"a", "hi"}}));
        EXPECT_TRUE(has_messages_marker("b"));
    }
}

TEST(SendToAgent, MessagesAboveTheFrameLimitGoToTheSpoolWhole) {
    test::SandboxHome home;
    common::AgentListener b = test::bound_listener("b");
    const std::string body(17u << 20, 'q');
    common::send_to_agent("b", "a", body);
    EXPECT_EQ(common::wait_for_message(b, Clock::now() + 300ms), std::nullopt);
    const auto rows = common::peek_messages("b", common::kivery_dir());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).from_id, "a");
    EXPECT_TRUE(rows->at(0).body == body);
}

TEST(SendToAgent, FrameLimitIsCountedOnTheWireText) {
    // Sender "" adds one line feed: a body one byte short of the limit fills the largest frame.
    for (const std::size_t size : {std::size_t{common::kMaxFrameBytes} - 1, std::size_t{common::kMaxFrameBytes}}) {
        SCOPED_TRACE(size);
        test::SandboxHome home;
        common::AgentListener b = test::bound_listener("b");
        const std::string body(size, 'w');
        std::optional<std::string> received;
        std::thread receiver([&] {
            const auto until = Clock::now() + 20s;
            while (!received && Clock::now() < until) received = common::wait_for_message(b, until);
        });
        common::send_to_agent("b", "", body);
        const bool direct = size < common::kMaxFrameBytes;
        if (!direct) {
            // Nothing is coming over the wire: wake the receiver with a frame of its own.
            auto address = platform::parse_socket_address(*common::lookup_address("b", common::kivery_dir()));
            auto socket = platform::connect_with_timeout(*address, 2s);
            ASSERT_TRUE(socket.has_value());
            common::ByteStream stream = common::socket_stream(*socket, Clock::now() + 10s);
            ASSERT_TRUE(common::write_frame(stream, "", "wake").has_value());
        }
        receiver.join();
        ASSERT_TRUE(received.has_value());
        if (direct) {
            EXPECT_EQ(received->size(), common::kMaxFrameBytes);
            EXPECT_EQ(spooled("b").size(), 0u);
        } else {
            EXPECT_EQ(*received, "wake\n");
            EXPECT_EQ(spooled("b").size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vyr
