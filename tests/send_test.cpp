#include "common/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/kivery.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/peer_user.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "support/agent_home.h"
#include "support/file_times.h"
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

/// What the listener received while the send ran; the sender waits for the listener's close, so
/// the listener must be served on a thread of its own.
std::optional<std::string> received_during(common::AgentListener& listener, const std::function<void()>& send) {
    std::optional<std::string> received;
    std::thread receiver([&] {
        const auto until = Clock::now() + 10s;
        while (!received && Clock::now() < until) received = common::wait_for_message(listener, until);
        if (received) common::acknowledge_message(listener);
    });
    send();
    receiver.join();
    return received;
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
        common::SendOutcome outcome{};
        EXPECT_EQ(received_during(b, [&] { outcome = common::deliver_to_agent("b", c.sender, c.body); }), c.wire);
        EXPECT_EQ(outcome, common::SendOutcome::delivered);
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
            if (received) common::acknowledge_message(b);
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

// --- rows that must not be trusted --------------------------------------------------------------

std::string address_of_port(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

/// Runs `kiv send <to> "secret body" --from z` as its own process; it must always succeed.
void kiv_send(const std::string& to) {
    const auto result = test::run_kiv({"send", to, "secret body", "--from", "z"}, {}, 30000);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(StaleRow, AProgramOnADeadAgentsPortGetsNothing) {
    test::SandboxHome home;
    auto impostor = platform::listen_loopback(8);
    ASSERT_TRUE(impostor.has_value());
    const std::uint16_t port = *platform::local_port(*impostor);
    register_row("a", address_of_port(port), test::exited_pid());
    kiv_send("a");
    EXPECT_FALSE(platform::poll_readable(*impostor, 300)) << "the impostor was connected to";
    EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), std::nullopt);
    EXPECT_EQ(spooled("a"), (Spooled{{"z", "secret body"}}));
}

TEST(StaleRow, ARowPointingAtAnotherAgentsListenerIsNeverUsed) {
    test::AgentHome home;
    auto b = home.start_poll("b");
    ASSERT_TRUE(test::wait_until_listening("b", 20000)) << b->err();
    const std::string b_address = *common::lookup_address("b", common::kivery_dir());
    const bool owner_known = platform::owns_listening_port(b->pid(), platform::parse_socket_address(b_address)->port).has_value();
    const struct {
        const char* name;
        std::uint32_t pid;  // the process a's stale row names
        bool needs_owner;
    } cases[] = {
        {"its process is gone", test::exited_pid(), false},
        {"its process lives but does not own the port", platform::current_pid(), true},
    };
    std::string expected_out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_owner && !owner_known) {
            GTEST_SKIP() << "the system does not say who owns a listening port (Wine reports owner pid 0)";
        }
        register_row("a", b_address, c.pid);
        kiv_send("a");
        EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), std::nullopt);
        EXPECT_EQ(spooled("a"), (Spooled{{"z", "secret body"}}));
        ASSERT_TRUE(common::take_all_records("a", common::kivery_dir()).has_value());
        // Frames are taken in order: once this one is out, a's would have been printed before it.
        const std::string marker = std::string("after: ") + c.name;
        common::send_to_agent("b", "y", marker);
        expected_out += test::msg_event("y", marker);
        ASSERT_TRUE(b->wait_for_out(test::msg_event("y", marker), 10000)) << b->err();
        EXPECT_EQ(b->out(), expected_out) << "b printed a's message";
    }
}

// An agent killed while its parent still holds its process handle (Windows keeps such a process
// open to the holders) is gone for a sender: its row is stale.
TEST(StaleRow, AnEndedProcessIsGoneEvenWhileItsParentHoldsIt) {
    test::KivChild ended({"--version"});
    ASSERT_TRUE(ended.wait_exit(30000).has_value());
    EXPECT_FALSE(platform::process_alive(ended.pid()));
    EXPECT_TRUE(platform::process_alive(platform::current_pid()));
}

// A sender remembers a row while the registry's files stand still. A registration they do not
// show (a hidden write) leaves it a row that no longer holds: that send loses its direct path, not
// its message, and the next send reads the registry again.
TEST(StaleRow, ARememberedRowThatNoLongerHoldsCostsTheDirectPathNotTheMessage) {
    test::SandboxHome home;
    common::AgentListener first = test::bound_listener("b");
    const test::KeptFileTimes times(test::registry_files());
    test::wait_out_file_time_slack();
    common::SendOutcome outcome{};
    EXPECT_EQ(received_during(first, [&] { outcome = common::deliver_to_agent("b", "a", "one"); }), "__REPLY_TO__:a\none\n");
    EXPECT_EQ(outcome, common::SendOutcome::delivered);

    // The agent moves to another port (bound while the first one is still open, so that the two
    // differ): the row changes, and the files are left as they were.
    common::AgentListener second = test::bound_listener("b");
    const auto moved_to = common::lookup_address("b", common::kivery_dir());
    common::release_quiet(first);
    ASSERT_TRUE(moved_to && common::register_agent("b", *moved_to, common::kivery_dir()));
    times.put_back();
    EXPECT_EQ(common::deliver_to_agent("b", "a", "two"), common::SendOutcome::queued);
    EXPECT_EQ(spooled("b"), (Spooled{{"a", "two"}}));
    EXPECT_EQ(received_during(second, [&] { outcome = common::deliver_to_agent("b", "a", "three"); }),
              "__REPLY_TO__:a\nthree\n");
    EXPECT_EQ(outcome, common::SendOutcome::delivered);
}

TEST(StaleRow, AddressesOutsideLoopbackAreNeverConnectedTo) {
    const struct {
        const char* address;
    } cases[] = {{"192.0.2.2:47001"}, {"10.1.2.3:47001"}, {"[2001:db8::1]:47001"}, {"0.0.0.0:47001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        test::SandboxHome home;
        register_row("a", c.address, platform::current_pid());
        const auto start = Clock::now();
        kiv_send("a");
        // A connect would cost its 2 s time-out on an address that does not answer.
        EXPECT_LT(Clock::now() - start, 1800ms);
        EXPECT_EQ(common::lookup_address("a", common::kivery_dir()), c.address) << "a live agent keeps its row";
        EXPECT_EQ(spooled("a"), (Spooled{{"z", "secret body"}}));
    }
}

// --- what the sender learns from the listener's close ---------------------------------------------

/// A listener of its own for b, registered under this process: takes one connection, reads the
/// whole frame, runs the check, and closes the way it is told.
struct HandMadeListener {
    platform::Socket socket = *platform::listen_loopback(8);
    HandMadeListener() {
        EXPECT_TRUE(common::register_agent("b", address_of_port(*platform::local_port(socket)), common::kivery_dir()));
    }
    void serve(bool reset, const std::function<void(platform::Socket&)>& check) {
        ASSERT_TRUE(platform::poll_readable(socket, 10000));
        auto connection = platform::accept_connection(socket);
        ASSERT_TRUE(connection.has_value());
        common::ByteStream stream = common::socket_stream(*connection, Clock::now() + 10s);
        ASSERT_TRUE(common::read_frame(stream).has_value());
        check(*connection);
        if (reset) platform::close_with_reset(*connection);
    }
};

TEST(SenderClose, AResetMeansTheFrameWasNotTakenAndItIsQueued) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        test::SandboxHome home;
        HandMadeListener b;
        std::thread listener([&] { b.serve(reset, [](platform::Socket&) {}); });
        const auto outcome = common::deliver_to_agent("b", "a", "hi");
        listener.join();
        EXPECT_EQ(outcome, reset ? common::SendOutcome::queued : common::SendOutcome::delivered);
        EXPECT_EQ(spooled("b"), reset ? (Spooled{{"a", "hi"}}) : Spooled{});
    }
}

// A listener that takes the bytes but neither closes nor resets (stopped, hung, or killed on a
// system that keeps its sockets a while) has not said it took the frame: the sender queues it
// once its wait runs out.
TEST(SenderClose, AListenerThatNeverAnswersLeavesTheMessageToTheSpool) {
    test::SandboxHome home;
    HandMadeListener b;
    std::atomic<bool> returned{false};
    std::thread listener([&] {
        b.serve(false, [&](platform::Socket&) {
            const auto give_up = Clock::now() + common::kSendWriteLimit + 20s;
            while (!returned && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
        });
    });
    EXPECT_EQ(common::deliver_to_agent("b", "a", "hi"), common::SendOutcome::queued);
    returned = true;
    listener.join();
    EXPECT_EQ(spooled("b"), (Spooled{{"a", "hi"}}));
}

TEST(SenderClose, TheSenderHoldsItsSocketUntilTheListenerCloses) {
    test::SandboxHome home;
    HandMadeListener b;
    std::atomic<bool> returned{false};
    std::optional<platform::PeerUser> user;
    std::thread listener([&] {
        b.serve(false, [&](platform::Socket& connection) {
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(returned.load()) << "the sender went away before the listener closed";
            // The sender's write side is shut: an orderly end of the data, nothing more.
            char byte;
            EXPECT_EQ(platform::read_some(connection, std::span(&byte, 1), Clock::now() + 5s), std::size_t{0});
            user = platform::peer_user(connection);
        });
    });
    EXPECT_EQ(common::deliver_to_agent("b", "a", "hi"), common::SendOutcome::delivered);
    returned = true;
    listener.join();
    if (test::on_windows() && user == platform::PeerUser::unknown) {
        GTEST_SKIP() << "the system reports no owner for the sender's socket (Wine lists owner pid 0 for every socket)";
    }
    EXPECT_EQ(user, platform::PeerUser::same);
}

}  // namespace
}  // namespace vyr
