#include "common/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/kivery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/worker_process.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::AgentListener;

using test::bound_listener;

std::uint16_t port_of(const AgentListener& listener) { return *platform::local_port(listener.socket); }

std::expected<platform::Socket, Error> connect_to(std::uint16_t port) {
    return platform::connect_with_timeout(*platform::parse_socket_address("127.0.0.1:" + std::to_string(port)), 2s);
}

/// A raw peer: connects and writes the bytes, keeping the connection open until it goes away.
platform::Socket raw_peer(std::uint16_t port, std::string_view bytes) {
    auto socket = connect_to(port);
    if (!socket) throw std::runtime_error(socket.error().message);
    while (!bytes.empty()) {
        const auto n = platform::write_some(*socket, bytes, Clock::now() + 10s);
        if (!n || *n == 0) throw std::runtime_error("peer write failed");
        bytes.remove_prefix(*n);
    }
    return std::move(*socket);
}

std::string frame(std::string_view sender, std::string_view body) {
    std::string out;
    common::ByteStream stream{
        {},
        [&out](std::string_view b) -> std::expected<std::size_t, Error> {
            out += b;
            return b.size();
        },
        []() -> std::expected<void, Error> { return {}; },
    };
    (void)common::write_frame(stream, sender, body);
    return out;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Writes a numeric-pid info record for the id, creating its perch.
std::string plant_info(const std::string& id) {
    (void)common::create_folders(common::perch_dir(id));
    common::write_info_record(id, common::new_info_record(id, "msg", 4242, "session-1", common::PerchState::Live,
                                                          std::nullopt, std::nullopt));
    return test::slurp(common::info_json_path(id));
}

TEST(BindListener, PublishesItsAddressAndProcess) {
    test::SandboxHome home;
    const AgentListener listener = bound_listener("a", 750ms);
    EXPECT_FALSE(listener.released);
    EXPECT_EQ(listener.poll_interval_ms, 750u);
    const std::uint16_t port = port_of(listener);
    EXPECT_NE(port, 0);
    EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(common::lookup_pid("a", common::kivery_dir()), platform::current_pid());
    EXPECT_EQ(listener.info_path, common::info_json_path("a"));
}

TEST(BindListener, RegistryFailureIsReportedAndLeavesNoListener) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::kivery_dir() / ".registry");  // cannot be opened as a database
    const auto listener = common::bind_listener("a", 500ms);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().rfind("Failed to register address: ", 0), 0u) << listener.error();
}

TEST(WaitForMessage, SliceIsBoundedByIntervalAndDeadline) {
    test::SandboxHome home;
    const struct {
        const char* name;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds deadline_in;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    } cases[] = {
        {"deadline passed", 10s, -1s, 0ms, 1500ms},
        {"interval shorter than deadline", 500ms, 10s, 450ms, 3000ms},
        {"deadline shorter than interval", 10s, 100ms, 80ms, 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentListener listener = bound_listener("a", c.interval);
        const auto start = Clock::now();
        EXPECT_EQ(common::wait_for_message(listener, start + c.deadline_in), std::nullopt);
        EXPECT_GE(since(start), c.at_least);
        EXPECT_LT(since(start), c.below);
    }
}

TEST(WaitForMessage, ReturnsTheWireTextOfARealSender) {
    test::SandboxHome home;
    AgentListener listener = bound_listener("a");
    std::thread sender([port = port_of(listener)] {
        std::this_thread::sleep_for(200ms);  // arrives while the wait is already under way
        auto socket = connect_to(port);
        ASSERT_TRUE(socket.has_value());
        common::ByteStream stream = common::socket_stream(*socket, Clock::now() + 10s);
        ASSERT_TRUE(common::write_frame(stream, "a", "hi").has_value());
    });
    std::optional<std::string> text;
    const auto start = Clock::now();
    for (int turn = 0; turn < 20 && !text; ++turn) text = common::wait_for_message(listener, Clock::now() + 10s);
    sender.join();
    EXPECT_EQ(text, "__REPLY_TO__:a\nhi\n");
    EXPECT_LT(since(start), 5s);
}

TEST(WaitForMessage, BadFramesAreDroppedAndTheNextConnectionIsServed) {
    test::SandboxHome home;
    const struct {
        const char* name;
        std::string first_bytes;
        std::chrono::milliseconds at_least;  // before the first wait gives up on it
    } cases[] = {
        {"oversized length", std::string("\x01\x00\x00\x01xyz", 7), 0ms},
        {"not UTF-8", std::string("\x00\x00\x00\x02\xFF\xFE", 6), 0ms},
        {"stalls before its length", "", 1500ms},
        {"stalls inside its payload", std::string("\x00\x00\x00\x09half", 8), 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentListener listener = bound_listener("a");
        const platform::Socket bad = raw_peer(port_of(listener), c.first_bytes);
        const platform::Socket good = raw_peer(port_of(listener), frame("b", "second"));
        const auto start = Clock::now();
        EXPECT_EQ(common::wait_for_message(listener, Clock::now() + 10s), std::nullopt);
        EXPECT_GE(since(start), c.at_least);
        EXPECT_EQ(common::wait_for_message(listener, Clock::now() + 10s), "__REPLY_TO__:b\nsecond\n");
        // A stalled sender may hold the agent for the read bound only (about 2 s).
        EXPECT_LT(since(start), 6s);
    }
}

enum class End { ReleaseBusy, ReleaseQuiet, Destroy };

void end_listener(std::optional<AgentListener>& listener, End how) {
    if (how == End::ReleaseBusy) common::release_busy(*listener);
    if (how == End::ReleaseQuiet) common::release_quiet(*listener);
    listener.reset();
}

TEST(ReleaseListener, RegistryAndInfoRecordAfterEachEnd) {
    const struct {
        const char* name;
        End how;
        bool marks_busy;
    } cases[] = {
        {"release_busy", End::ReleaseBusy, true},
        {"release_quiet", End::ReleaseQuiet, false},
        {"destroyed unreleased", End::Destroy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SandboxHome home;
        const std::string before = plant_info("a");
        std::optional<AgentListener> listener = bound_listener("a");
        const std::uint16_t port = port_of(*listener);
        end_listener(listener, c.how);
        EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), std::nullopt);
        const auto record = common::read_info_record("a");
        ASSERT_TRUE(record.has_value());
        if (c.marks_busy) {
            EXPECT_EQ(record->pid, common::PidValue{std::string("BUSY")});
            auto expected = *common::parse_info_record(before);
            expected.pid = common::PidValue{std::string("BUSY")};
            EXPECT_EQ(*record, expected);
        } else {
            EXPECT_EQ(test::slurp(common::info_json_path("a")), before);
        }
        EXPECT_FALSE(connect_to(port).has_value()) << "the port still accepts connections";
    }
}

TEST(ReleaseListener, NothingMoreHappensAfterARelease) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "release_busy" : "release_quiet");
        test::SandboxHome home;
        plant_info("a");
        std::optional<AgentListener> listener = bound_listener("a");
        if (busy) common::release_busy(*listener);
        else common::release_quiet(*listener);
        // A later listener of the same agent (another loop) must keep its row and record.
        ASSERT_TRUE(common::register_agent("a", "127.0.0.1:9", common::kivery_dir()).has_value());
        plant_info("a");
        const std::string info = test::slurp(common::info_json_path("a"));
        listener.reset();
        EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), "127.0.0.1:9");
        EXPECT_EQ(test::slurp(common::info_json_path("a")), info);
    }
}

TEST(ReleaseListener, MovedFromListenerDoesNothing) {
    test::SandboxHome home;
    plant_info("a");
    std::optional<AgentListener> owner;
    {
        AgentListener first = bound_listener("a");
        owner.emplace(std::move(first));
    }
    EXPECT_TRUE(common::lookup_address("a", common::kivery_dir()).has_value());
    EXPECT_EQ(common::read_info_pid(common::perch_dir("a")), 4242u);
    EXPECT_EQ(common::wait_for_message(*owner, Clock::now()), std::nullopt);  // the socket moved along
    owner.reset();
    EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), std::nullopt);
}

TEST(ReleaseListener, BusyMarkingCreatesNoInfoRecord) {
    test::SandboxHome home;
    std::optional<AgentListener> listener = bound_listener("a");
    common::release_busy(*listener);
    listener.reset();
    EXPECT_FALSE(common::entry_exists(common::info_json_path("a")));
}

TEST(ReleaseListener, ConnectionsWaitingInTheBacklogAreQueuedWithTheirSenders) {
    const End ends[] = {End::ReleaseBusy, End::ReleaseQuiet, End::Destroy};
    for (const End how : ends) {
        SCOPED_TRACE(static_cast<int>(how));
        test::SandboxHome home;
        std::optional<AgentListener> listener = bound_listener("a");
        const std::uint16_t port = port_of(*listener);
        const platform::Socket first = raw_peer(port, frame("x", "one"));
        const platform::Socket stalled = raw_peer(port, "");
        const platform::Socket broken = raw_peer(port, std::string("\x00\x00\x00\x05" "ab", 6));
        const platform::Socket second = raw_peer(port, frame("", "two\n"));
        const auto start = Clock::now();
        end_listener(listener, how);
        EXPECT_LT(since(start), 10s);
        EXPECT_EQ(test::queued_messages("a"), (std::vector<std::pair<std::string, std::string>>{{"x", "one"}, {"", "two"}}));
        EXPECT_TRUE(common::entry_exists(common::perch_dir("a") / ".has-messages"));
    }
}

TEST(ReleaseListener, ReleaseWithAnEmptyBacklogQueuesNothing) {
    test::SandboxHome home;
    std::optional<AgentListener> listener = bound_listener("a");
    common::release_quiet(*listener);
    EXPECT_EQ(test::queued_messages("a"), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_FALSE(common::entry_exists(common::perch_dir("a") / ".has-messages"));
}

// Run as a child by the test below: stays alive until the file named by VYR_TEST_RELEASE exists.
TEST(ListenerWorker, DISABLED_StayAlive) {
    const auto release = test::worker_setting("VYR_TEST_RELEASE");
    if (!release) GTEST_SKIP();
    std::cout << "alive" << std::endl;
    const auto until = Clock::now() + 60s;
    while (!common::entry_exists(platform::path_from_utf8(*release)) && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
}

TEST(BindListener, ChildProcessesDoNotInheritTheSocket) {
    test::SandboxHome home;
    std::optional<AgentListener> listener = bound_listener("a");
    const std::uint16_t port = port_of(*listener);
    const auto release = home.root() / "release";
    auto child = test::start_worker("ListenerWorker", "StayAlive",
                                    {{"VYR_TEST_RELEASE", platform::path_to_utf8(release)}});
    ASSERT_TRUE(child->wait_for_out("alive", 30000)) << child->err();
    listener.reset();
    EXPECT_FALSE(connect_to(port).has_value()) << "a child still holds the listening socket";
    test::spit(release, "");
    EXPECT_EQ(child->wait_exit(30000), 0) << child->out();
}

}  // namespace
}  // namespace vyr
