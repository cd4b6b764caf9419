// The gate that lets an idle poll loop skip spool takes: its rules on stamps, and a real loop
// that must deliver every message other processes queue, at random moments and right after its
// own takes, with only the metadata to go by.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/spool_gate.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/sandbox.h"
#include "support/worker_process.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::SpoolEmptiness;
using common::SpoolGate;
using common::SpoolLook;

constexpr int kStartMs = 20000;

std::int64_t hour_before(const SpoolLook& look) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((look.wall - 1h).time_since_epoch()).count();
}

// A look at an hour-old spool with a present, empty log (the database file is not looked at then).
SpoolLook settled_look() {
    SpoolLook look;
    look.wall = std::chrono::system_clock::now();
    look.mono = std::chrono::steady_clock::now();
    look.log = platform::FileStamp{0, hour_before(look), hour_before(look), 1, 3};
    return look;
}

// The same spool without a kept log: the look falls back to the database file.
SpoolLook settled_look_without_log() {
    SpoolLook look = settled_look();
    look.log.reset();
    look.database = platform::FileStamp{12288, hour_before(look), hour_before(look), 1, 2};
    return look;
}

struct GateCase {
    const char* name;
    SpoolEmptiness proved;
    SpoolEmptiness wanted;
    std::function<void(SpoolLook&)> later;  // what the next look shows
    bool take;
    bool kept_log = true;  // the earlier look found the log
};

TEST(SpoolGate, TakesWheneverAnythingMovedOrProofIsMissing) {
    const auto nothing = [](SpoolLook& l) { l.mono += 1s; };
    const GateCase cases[] = {
        {"nothing moved", SpoolEmptiness::ready, SpoolEmptiness::ready, nothing, false},
        {"a full take's proof serves the ready take", SpoolEmptiness::all, SpoolEmptiness::ready, nothing, false},
        {"a ready take's proof does not cover deferred rows", SpoolEmptiness::ready, SpoolEmptiness::all, nothing, true},
        {"log grew", SpoolEmptiness::all, SpoolEmptiness::ready, [](SpoolLook& l) { l.log->size += 4152; }, true},
        {"log rewritten in place", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) { l.log->modified_ns += 1; }, true},
        {"log replaced", SpoolEmptiness::all, SpoolEmptiness::ready, [](SpoolLook& l) { l.log->inode = 9; }, true},
        {"log deleted", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) {
             l.log.reset();
             l.database = settled_look_without_log().database;
         },
         true},
        {"no log: nothing moved", SpoolEmptiness::all, SpoolEmptiness::ready, nothing, false, false},
        {"no log: a writer made one", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) { l.log = settled_look().log; }, true, false},
        {"no log: database created anew", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) { l.database->changed_ns += 1; }, true, false},
        {"no log: database replaced", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) { l.database->inode = 9; }, true, false},
        {"no log: database gone", SpoolEmptiness::all, SpoolEmptiness::ready, [](SpoolLook& l) { l.database.reset(); },
         true, false},
        {"recheck period over", SpoolEmptiness::all, SpoolEmptiness::ready,
         [](SpoolLook& l) { l.mono += common::kSpoolRecheck; }, true},
        {"monotonic clock went back", SpoolEmptiness::all, SpoolEmptiness::ready, [](SpoolLook& l) { l.mono -= 1ms; },
         true},
    };
    for (const auto& c : cases) {
        SpoolGate gate;
        const SpoolLook before = c.kept_log ? settled_look() : settled_look_without_log();
        common::note_empty_take(gate, before, c.proved);
        SpoolLook now = before;
        c.later(now);
        EXPECT_EQ(common::spool_take_needed(gate, c.wanted, now), c.take) << c.name;
    }
}

TEST(SpoolGate, RecentFileTimesOrOwnWritesLeaveNoProof) {
    const auto recent = [](platform::FileStamp& s, const SpoolLook& l, std::chrono::milliseconds ago) {
        s.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>((l.wall - ago).time_since_epoch()).count();
    };
    for (const auto& [name, change] : std::initializer_list<std::pair<const char*, std::function<void(SpoolLook&)>>>{
             {"log written a moment before the look", [&](SpoolLook& l) { recent(*l.log, l, 5ms); }},
             {"log written within the slack", [&](SpoolLook& l) { recent(*l.log, l, platform::kFileTimeSlack - 1ms); }},
             {"file time ahead of the clock", [&](SpoolLook& l) { recent(*l.log, l, -1s); }},
             {"no log: database written within the slack",
              [&](SpoolLook& l) {
                  l = settled_look_without_log();
                  recent(*l.database, l, platform::kFileTimeSlack - 1ms);
              }},
             {"neither file yet", [](SpoolLook& l) { l.log.reset(); }}}) {
        SpoolGate gate;
        SpoolLook look = settled_look();
        change(look);
        common::note_empty_take(gate, look, SpoolEmptiness::all);
        EXPECT_TRUE(common::spool_take_needed(gate, SpoolEmptiness::ready, look)) << name;
    }
    SpoolGate gate;
    const SpoolLook look = settled_look();
    common::note_empty_take(gate, look, SpoolEmptiness::all);
    ASSERT_FALSE(common::spool_take_needed(gate, SpoolEmptiness::all, look));
    common::note_spool_changed(gate);
    EXPECT_TRUE(common::spool_take_needed(gate, SpoolEmptiness::ready, look)) << "a write of the loop's own";
}

// On real files: every commit by another connection moves what the look sees, and a take made
// right after a write (the same file-time tick) is never trusted.
TEST(SpoolGate, EveryCommitMovesTheLook) {
    SandboxHome home;
    const auto kivery = common::kivery_dir();
    ASSERT_TRUE(common::spool_message("g", "a", "first", kivery));
    ASSERT_TRUE(common::take_ready_messages("g", kivery));
    SpoolGate gate;
    const auto files = common::spool_files("g", kivery);
    const SpoolLook before = common::look_at_spool(files);
    ASSERT_TRUE(before.log) << "the writers keep the log between their connections";
    common::note_empty_take(gate, before, SpoolEmptiness::all);
    EXPECT_TRUE(common::spool_take_needed(gate, SpoolEmptiness::ready, before)) << "files written moments ago";

    // Hand-made proof for the look after the take, as if its file times were old enough.
    gate.quiet = common::QuietSpool{before, SpoolEmptiness::all};
    EXPECT_FALSE(common::spool_take_needed(gate, SpoolEmptiness::all, common::look_at_spool(files)))
        << "an empty take and a close write nothing";
    ASSERT_TRUE(common::count_ready_messages("g", kivery));
    ASSERT_TRUE(common::peek_messages("g", kivery));
    EXPECT_FALSE(common::spool_take_needed(gate, SpoolEmptiness::all, common::look_at_spool(files)))
        << "reads write nothing either";
    ASSERT_TRUE(common::spool_message("g", "a", "second", kivery));
    EXPECT_TRUE(common::spool_take_needed(gate, SpoolEmptiness::ready, common::look_at_spool(files)));
}

fs::path go_file() { return common::home_root() / "gate-go"; }

constexpr int kWriters = 2;
constexpr int kEach = 9;
const char* const kAgent = "gated";

std::string body_of(const std::string& writer, int i) { return writer + "-" + std::to_string(i); }

// Every open of the spool by the loop rewrites the shared-memory file.
fs::path shared_memory_file() {
    fs::path shm = common::spool_file(kAgent, common::kivery_dir());
    shm += "-shm";
    return shm;
}

// Waits until the loop opens its spool (a take), or gives up after the limit.
void wait_for_a_take(std::chrono::milliseconds limit) {
    const auto seen = platform::file_stamp(shared_memory_file());
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (platform::file_stamp(shared_memory_file()) == seen && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(200us);
    }
}

// Waits until the loop has skipped its takes for a while: it trusts the metadata alone now.
void wait_until_takes_stop(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    auto seen = platform::file_stamp(shared_memory_file());
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < 500ms && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        const auto now = platform::file_stamp(shared_memory_file());
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
    }
}

// Runs as a child: queues kEach messages into the agent's spool, in turn at a random moment, as
// soon as the loop's own take shows (the same file-time tick as that take), and while the loop
// trusts the metadata alone.
TEST(SpoolGateWorker, DISABLED_Writer) {
    const std::string me = worker_setting("VYR_TEST_WORKER").value_or("w");
    ASSERT_TRUE(wait_for_start_signal(platform::path_to_utf8(go_file())));
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(me)));
    for (int i = 0; i < kEach; ++i) {
        switch (i % 3) {
            case 0: std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300)); break;
            case 1: wait_for_a_take(2s); break;
            default: wait_until_takes_stop(15s); break;
        }
        ASSERT_TRUE(common::spool_message(kAgent, me, body_of(me, i), common::kivery_dir()));
    }
}

// The loop trusts the metadata for an hour here, so a message the gate overlooked would stay
// queued until the test gives up instead of surfacing at the next periodic take.
TEST(SpoolGateLoop, EveryMessageQueuedByOtherProcessesIsDelivered) {
    AgentHome home;
    auto agent = home.start_poll(kAgent, {}, {{"KIV_TEST_SPOOL_RECHECK_MS", "3600000"}}, 50);
    ASSERT_TRUE(wait_until_listening(kAgent, kStartMs)) << agent->err();
    std::vector<std::string> names;
    for (int w = 0; w < kWriters; ++w) names.push_back("writer" + std::to_string(w));
    const auto writers = start_workers("SpoolGateWorker", "Writer", names, platform::path_to_utf8(go_file()));
    wait_until_takes_stop(15s);
    ASSERT_TRUE(platform::write_file(go_file(), ""));
    expect_workers_succeed(writers, names, 120000);
    for (const auto& name : names) {
        EXPECT_TRUE(agent->wait_for_out(msg_event(name, body_of(name, kEach - 1)), 30000))
            << name << "'s last message never came\n" << agent->out();
    }
    for (const auto& name : names) {
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(count_of(agent->out(), msg_event(name, body_of(name, i))), 1u) << body_of(name, i);
    }
    // Each row is marked right after its event is out: the last mark may still be on its way.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!queued_messages(kAgent).empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(queued_messages(kAgent).empty());
}

}  // namespace
}  // namespace vyr::test
