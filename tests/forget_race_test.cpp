// kiv forget and kiv prune racing a writer of the same agent: a send that queues in its spool, a
// pulse add, a poll loop that starts. One of the two wins, and whatever a writer reported done is
// still there afterwards. Driven at forget's pause points (test build of kiv), then at random.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "common/kivery.h"
#include "common/spool.h"
#include "kiv/agents.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 30000;  // generous: a cold Wine start or a sanitizer build is slow
const std::string kAgent = "idle";

// A stopped agent with an empty spool: what forget and prune remove.
void stopped_agent(const std::string& id) {
    ASSERT_TRUE(common::open_spool(id, common::kivery_dir()));
}

enum class Writer { send, pulse, poll };

std::string writer_name(Writer w) {
    switch (w) {
        case Writer::send: return "send";
        case Writer::pulse: return "pulse add";
        case Writer::poll: return "poll";
    }
    return "?";
}

std::vector<std::string> writer_args(Writer w, const std::string& id) {
    switch (w) {
        // The agent may be forgotten by then: each write is for an agent that may start later.
        case Writer::send: return {"send", id, "keep", "--from", "s", "--new-agent"};
        case Writer::pulse: return {"pulse", "add", id, "--in", "1h", "keep", "--new-agent"};
        case Writer::poll: return poll_args(id);
    }
    return {};
}

// What the writer left, when it reported success: the message queued, the pulse pending, the loop
// listening in a perch of its own.
bool writers_data_is_there(Writer w, const std::string& id) {
    switch (w) {
        case Writer::send: {
            const auto queued = queued_messages(id);
            return queued.size() == 1 && queued[0].second == "keep";
        }
        case Writer::pulse: {
            const auto pulses = kiv::list_pulses_of(id);
            return pulses.size() == 1 && pulses[0].message == "keep";
        }
        case Writer::poll: return common::entry_exists(common::perch_dir(id) / ".idle-ready");
    }
    return false;
}

// The line forget gives when the second look, under the agent's lock, finds the writer's work.
std::string claimed_line(Writer w, const std::string& id) {
    switch (w) {
        case Writer::send: return "kiv: a message for " + id + " arrived while it was being forgotten; nothing was removed\n";
        case Writer::pulse: return "kiv: a pulse for " + id + " was added while it was being forgotten; nothing was removed\n";
        case Writer::poll: return "kiv: " + id + " started while it was being forgotten; nothing was removed\n";
    }
    return "";
}

/// A kiv (test build) held at a pause point until the test says go.
struct Paused {
    TempDir dir;
    KivOptions options(const AgentHome& home, const std::string& point) const {
        KivOptions o = home.options({{"KIV_TEST_PAUSE_AT", point},
                                     {"KIV_TEST_PAUSE_DIR", platform::path_to_utf8(dir.path())}});
        o.program = program_beside_tests("kiv_test_points");
        return o;
    }
    bool reached() const {
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(dir.path() / "reached") && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::exists(dir.path() / "reached");
    }
    void go() const { spit(dir.path() / "go", ""); }
};

// A writer run as a child: the loop stays running, the others run to their end.
struct RunningWriter {
    std::unique_ptr<KivChild> child;
    RunningWriter(Writer w, const AgentHome& home, const std::string& id)
        : child(std::make_unique<KivChild>(writer_args(w, id), home.options())) {}
    // Done: the command ended (status), or the loop listens.
    std::optional<int> done(Writer w, const std::string& id, int timeout_ms) {
        if (w == Writer::poll) return wait_until_listening(id, timeout_ms) ? std::optional<int>(0) : std::nullopt;
        return child->wait_exit(timeout_ms);
    }
    void end() {
        child->kill();
        (void)child->wait_exit(kStartMs);
    }
};

const std::vector<std::string> kForget = {"forget", kAgent};
const std::vector<std::string> kPrune = {"prune"};

// Each command against each writer: forget is held at the point, the writer starts, and `act`
// lets it go and checks both.
template <typename Act>
void race_at(const std::string& point, Act act) {
    for (const auto& command : {kForget, kPrune}) {
        for (const Writer w : {Writer::send, Writer::pulse, Writer::poll}) {
            SCOPED_TRACE(command[0] + " against " + writer_name(w));
            AgentHome home;
            stopped_agent(kAgent);
            Paused pause;
            KivChild forget(command, pause.options(home, point));
            ASSERT_TRUE(pause.reached()) << forget.err();
            RunningWriter writer(w, home, kAgent);
            act(command, w, pause, forget, writer);
            if (w == Writer::poll) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few turns: it keeps running
                EXPECT_FALSE(writer.child->wait_exit(0)) << writer.child->err();
            }
            EXPECT_TRUE(writers_data_is_there(w, kAgent));
            writer.end();
        }
    }
}

// At forget-looked the look is taken and the lock not yet: a writer that finishes then is seen by
// the second look, and the agent stays with what the writer left.
TEST(ForgetRace, AWriterThatFinishesAfterTheLookKeepsTheAgent) {
    race_at("forget-looked", [](const auto& command, Writer w, const Paused& pause, KivChild& forget,
                                RunningWriter& writer) {
        ASSERT_EQ(writer.done(w, kAgent, kStartMs), 0) << writer.child->err();
        pause.go();
        const bool pruning = command == kPrune;
        EXPECT_EQ(forget.wait_exit(kStartMs), pruning ? 0 : 1);
        EXPECT_EQ(forget.out(), "");
        EXPECT_EQ(forget.err(), pruning ? "kiv: nothing to prune (1 kept: running, or with messages or pulses waiting)\n"
                                        : claimed_line(w, kAgent));
    });
}

// At forget-locked forget holds the agent's lock: the writer waits for it, forget removes the agent,
// and the writer then makes a fresh perch (or pulse file) with its work in it.
TEST(ForgetRace, AWriterThatComesWhileForgetHoldsTheLockWaitsAndStartsAfresh) {
    race_at("forget-locked", [](const auto&, Writer w, const Paused& pause, KivChild& forget, RunningWriter& writer) {
        EXPECT_FALSE(writer.done(w, kAgent, 700)) << "the writer waits for forget's lock";
        pause.go();
        EXPECT_EQ(forget.wait_exit(kStartMs), 0) << forget.err();
        EXPECT_EQ(forget.out(), "forgot " + kAgent + "\n");
        EXPECT_EQ(forget.err(), "");
        ASSERT_EQ(writer.done(w, kAgent, kStartMs), 0) << writer.child->err();
    });
}

// The pulses forget saw in the agent it forgot (--json), or none when it did not forget it. Forget
// removes the pulses it saw on purpose: a pulse added before its look is given up like them.
std::optional<std::int64_t> pulses_forgotten(const std::string& json_out) {
    const auto answer = nlohmann::ordered_json::parse(json_out, nullptr, false);
    if (!answer.is_array()) return std::nullopt;
    for (const auto& item : answer) {
        if (item.value("agent", "") == kAgent && item.value("outcome", "") == "forgotten") {
            return item.value("pulses", std::int64_t{0});
        }
    }
    return std::nullopt;
}

// The same races at random moments, counted: every writer that reported success still finds its
// work afterwards, whoever won, unless forget had seen that work and forgot it on purpose.
TEST(ForgetRace, AtRandomMomentsNothingAWriterReportedIsLost) {
    const int rounds = on_windows() ? 9 : 36;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 40);
    int writer_done = 0, forgot = 0, seen_and_forgotten = 0, kept = 0, lost = 0, writer_refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const Writer w = static_cast<Writer>(round % 3);
        auto command = (round / 3) % 2 == 0 ? kForget : kPrune;
        command.push_back("--json");
        SCOPED_TRACE(command[0] + " against " + writer_name(w) + ", round " + std::to_string(round));
        AgentHome home;
        stopped_agent(kAgent);
        KivChild forget(command, home.options());
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        RunningWriter writer(w, home, kAgent);
        const auto forget_status = forget.wait_exit(kStartMs);
        const auto writer_status = writer.done(w, kAgent, kStartMs);
        ASSERT_TRUE(forget_status) << "forget hung";
        const auto forgotten = pulses_forgotten(forget.out());
        if (forgotten) ++forgot;
        else ++kept;
        if (writer_status == 0) {
            ++writer_done;
            if (!writers_data_is_there(w, kAgent)) {
                if (w == Writer::pulse && forgotten && *forgotten > 0) {
                    ++seen_and_forgotten;
                } else {
                    ++lost;
                    ADD_FAILURE() << "lost; forget said " << forget.out() << forget.err() << "; the writer said "
                                  << writer.child->err();
                }
            }
            if (w == Writer::poll) {
                EXPECT_FALSE(writer.child->wait_exit(300)) << "the loop ended: " << writer.child->err();
            }
        } else {
            ++writer_refused;
            // A refused writer says why in one line.
            EXPECT_EQ(std::count(writer.child->err().begin(), writer.child->err().end(), '\n'), 1)
                << writer.child->err();
        }
        writer.end();
    }
    std::cout << "[ forget race ] rounds " << rounds << ": writer done " << writer_done << ", refused "
              << writer_refused << "; forgot " << forgot << " (of them a pulse forget had seen: "
              << seen_and_forgotten << "), kept " << kept << "; lost " << lost << "\n";
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace vyr::test
