// Load and faults through real `kiv poll` processes: many agents, concurrent sender processes and
// pulses falling due throughout; a poll loop killed in the middle; bad input thrown at a live
// agent. The normal run uses small sizes; VYR_LOAD_LONG=1 (the CTest label `long`) runs the full ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/render.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "support/agent_home.h"
#include "support/worker_process.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 60000;

bool long_run() { return platform::env_text("VYR_LOAD_LONG").value_or("") == "1"; }

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// --- what the agents wrote --------------------------------------------------------------------

/// One line of an agent's standard output: a message event, an alarm event, or anything else.
struct Event {
    enum Kind { Message, Alarm, Other } kind = Other;
    std::string from;     // message events only
    std::string content;  // the text between the tags (the whole line for Other)
};

std::optional<std::string> between(const std::string& line, std::string_view open, std::string_view close) {
    if (line.size() < open.size() + close.size() || !line.starts_with(open) || !line.ends_with(close)) {
        return std::nullopt;
    }
    return line.substr(open.size(), line.size() - open.size() - close.size());
}

// Only complete lines count: a loop may be in the middle of writing one.
std::vector<Event> parse_events(const std::string& out) {
    std::vector<Event> events;
    std::size_t start = 0;
    for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        const std::string line = out.substr(start, end - start);
        Event event{Event::Other, "", line};
        if (auto inner = between(line, "<EVENT type=\"msg\" from=\"", "</EVENT>")) {
            const auto quote = inner->find("\">");
            if (quote != std::string::npos) {
                event = Event{Event::Message, inner->substr(0, quote), inner->substr(quote + 2)};
            }
        } else if (auto alarm = between(line, "<EVENT type=\"alarm\" ", "</EVENT>")) {
            const auto gt = alarm->find('>');
            if (gt != std::string::npos) event = Event{Event::Alarm, "", alarm->substr(gt + 1)};
        }
        events.push_back(event);
    }
    return events;
}

/// The text of a fired pulse's spool body "TIMED PULSE (target=…; fired=…): <text>"; none otherwise.
std::optional<std::string> pulse_text_of(const std::string& body) {
    auto pulse = kiv::parse_pulse_body(body);
    if (!pulse) return std::nullopt;
    return std::move(pulse->text);
}


// Another process may hold the file for a moment (Windows refuses a write then); try again briefly.
void overwrite(const fs::path& path, const std::string& bytes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (platform::write_file(path, bytes)) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "cannot write " << platform::path_to_utf8(path);
}

// Written beside the file and renamed over it, as kiv writes pulse files: an agent that looks
// while the file is being written sees the old bytes or the new ones, never an empty file.
void replace_whole(const fs::path& path, const std::string& bytes) {
    fs::path beside = path;
    beside += ".test-new";
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (platform::write_file(beside, bytes) && platform::rename_replacing(beside, path)) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "cannot write " << platform::path_to_utf8(path);
}

void remove_file(const fs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code ec;
        fs::remove(path, ec);
        if (!ec) return;
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "cannot remove " << platform::path_to_utf8(path);
}

std::vector<common::SpoolRow> queued_rows(const std::string& id) {
    auto rows = common::peek_messages(id, common::kivery_dir());
    return rows ? *rows : std::vector<common::SpoolRow>{};
}

// --- sender processes -------------------------------------------------------------------------

/// How big one traffic run is.
struct Plan {
    int agents;
    int senders;
    int messages;
    int spread_ms;  // the senders pace their messages over this long
    int pulses_per_agent;
    int kill_cycles;  // times the last agent's loop is killed and restarted
    bool random_kills = false;  // kill at whatever moment comes, not only once the agent is busy
};

std::string agent_name(int i) { return "load-" + std::to_string(i); }
std::string sender_name(int s) { return "sender-" + std::to_string(s); }
std::string body_of(int i) { return "m" + std::to_string(i); }

/// Message i goes from sender i % senders to agent i % agents.
struct Planned {
    std::string agent;
    std::string sender;
    std::string body;
};

Planned planned_message(const Plan& plan, int i) {
    return Planned{agent_name(i % plan.agents), sender_name(i % plan.senders), body_of(i)};
}

fs::path go_file() { return common::home_root() / "load-go"; }

// Runs as a child of the traffic tests: sends this sender's share, paced over the spread, and
// writes "sent <i> <start ms> <end ms>" per message (wall clock) for the parent's bookkeeping.
TEST(LoadWorker, DISABLED_Sender) {
    const auto setting = [](const char* name) { return std::stoi(worker_setting(name).value_or("0")); };
    const Plan plan{setting("LOAD_AGENTS"), setting("LOAD_SENDERS"), setting("LOAD_MESSAGES"),
                    setting("LOAD_SPREAD_MS"), 0, 0};
    const int me = setting("LOAD_SENDER");
    ASSERT_GT(plan.senders, 0);
    const auto give_up = Clock::now() + 120s;
    while (!fs::exists(go_file())) {
        ASSERT_LT(Clock::now(), give_up) << "no go signal";
        std::this_thread::sleep_for(5ms);
    }
    const auto start = Clock::now();
    const int share = (plan.messages + plan.senders - 1) / plan.senders;
    std::ostringstream log;
    for (int i = me, n = 0; i < plan.messages; i += plan.senders, ++n) {
        const std::int64_t offset_ms = static_cast<std::int64_t>(plan.spread_ms) * n / share;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(offset_ms));
        const Planned m = planned_message(plan, i);
        const std::int64_t began = wall_ms();
        const bool acknowledged = common::deliver_to_agent(m.agent, m.sender, m.body) != common::SendOutcome::lost;
        log << "sent " << i << ' ' << began << ' ' << wall_ms() << ' ' << acknowledged << '\n';
    }
    std::fputs(log.str().c_str(), stdout);
}

struct SendWindow {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool acknowledged = false;  // the sender was told delivered or queued
};

std::map<int, SendWindow> read_send_log(const std::string& out) {
    std::map<int, SendWindow> windows;
    std::istringstream lines(out);
    std::string word;
    while (lines >> word) {
        if (word != "sent") continue;
        int i = 0;
        SendWindow w;
        if (lines >> i >> w.start_ms >> w.end_ms >> w.acknowledged) windows[i] = w;
    }
    return windows;
}

// --- one traffic run --------------------------------------------------------------------------

/// The agents of a run. Agent 0 is held busy throughout, so what reaches it stays in its spool;
/// agent 1 is made busy again and again and delivers through its (shortened) spool time-out; the
/// last agent is the one whose loop gets killed. The others are idle and deliver at once.
struct Fleet {
    std::vector<std::string> ids;
    std::vector<std::vector<std::unique_ptr<KivChild>>> runs;  // per agent, one per start
};

struct KillRecord {
    std::set<std::pair<std::string, std::string>> queued;  // (from, body) waiting in the spool just before
    std::int64_t killed_ms = 0;
    std::int64_t reaped_ms = 0;
};

constexpr int kBusyAgent = 0;
constexpr int kToggledAgent = 1;
constexpr int kIntervalMs = 200;
// A message whose send ended this long before a kill may have been shown by the killed loop and
// not yet marked: the next loop shows it again. That one message per kill is the only duplicate.
constexpr std::int64_t kInFlightMs = 5000;

std::string pulse_name(int slot, int agent) { return "p" + std::to_string(slot) + "-" + std::to_string(agent); }

std::unique_ptr<KivChild> start_agent(const AgentHome& home, int index) {
    EnvChanges env;
    if (index == kToggledAgent) env.emplace_back("KIV_TEST_SPOOL_TIMEOUT_MS", "1500");
    return home.start_poll(agent_name(index), {}, env, kIntervalMs);
}

struct TrafficOutcome {
    Fleet fleet;
    std::vector<KillRecord> kills;
    std::map<int, SendWindow> sends;
};

void run_traffic(const AgentHome& home, const Plan& plan, TrafficOutcome& result) {
    Fleet& fleet = result.fleet;
    for (int a = 0; a < plan.agents; ++a) {
        fleet.ids.push_back(agent_name(a));
        fleet.runs.emplace_back();
        fleet.runs.back().push_back(start_agent(home, a));
    }
    for (const auto& id : fleet.ids) ASSERT_TRUE(wait_until_listening(id, kStartMs)) << id;
    common::clear_idle_ready(fleet.ids[kBusyAgent]);

    std::vector<std::unique_ptr<KivChild>> senders;
    for (int s = 0; s < plan.senders; ++s) {
        senders.push_back(start_worker("LoadWorker", "Sender",
                                       {{"LOAD_AGENTS", std::to_string(plan.agents)},
                                        {"LOAD_SENDERS", std::to_string(plan.senders)},
                                        {"LOAD_MESSAGES", std::to_string(plan.messages)},
                                        {"LOAD_SPREAD_MS", std::to_string(plan.spread_ms)},
                                        {"LOAD_SENDER", std::to_string(s)}}));
    }
    ASSERT_TRUE(platform::write_file(go_file(), ""));
    const auto go = Clock::now();
    const std::int64_t go_epoch = kiv::now_secs();

    // Pulses fall due throughout the traffic; each is added about two seconds ahead.
    struct PulseSlot {
        std::int64_t epoch;
        Clock::time_point add_at;
        bool added = false;
    };
    std::vector<PulseSlot> slots;
    const int spread_s = std::max(1, plan.spread_ms / 1000);
    for (int s = 0; s < plan.pulses_per_agent; ++s) {
        const std::int64_t epoch =
            go_epoch + 3 + static_cast<std::int64_t>(spread_s) * s / std::max(1, plan.pulses_per_agent);
        slots.push_back(PulseSlot{epoch, go + std::chrono::seconds(epoch - go_epoch - 2)});
    }
    std::vector<Clock::time_point> kill_at;
    for (int c = 0; c < plan.kill_cycles; ++c) {
        kill_at.push_back(go + std::chrono::milliseconds(static_cast<std::int64_t>(plan.spread_ms) * (c + 1) /
                                                         (plan.kill_cycles + 1)));
    }

    const auto give_up = go + std::chrono::milliseconds(plan.spread_ms) + 300s;
    std::size_t next_kill = 0;
    auto last_toggle = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        ASSERT_LT(now, give_up) << "the senders did not finish";
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (slots[s].added || now < slots[s].add_at) continue;
            for (int a = 0; a < plan.agents; ++a) {
                ASSERT_TRUE(kiv::add_pulse(fleet.ids[a], slots[s].epoch, pulse_name(static_cast<int>(s), a)));
            }
            slots[s].added = true;
        }
        if (now - last_toggle > 300ms) {
            common::clear_idle_ready(fleet.ids[kToggledAgent]);
            last_toggle = now;
        }
        if (next_kill < kill_at.size() && now >= kill_at[next_kill]) {
            const int victim = plan.agents - 1;
            const std::string& id = fleet.ids[victim];
            // A random kill comes at whatever moment it is: in a wait, mid-frame, between an event
            // and its mark.
            if (!plan.random_kills) {
                // Busy first, so that what arrives now waits in the spool when the loop dies. A delivery
                // already under way sets the marker again when it ends (a slow one under the sanitizers
                // can outlast a fixed number of tries): clear it until it stays away for two waits of
                // two turns each. With the marker gone no new delivery starts.
                common::clear_idle_ready(id);
                const auto busy_by = Clock::now() + 30s;
                for (int quiet_waits = 0; quiet_waits < 2 && Clock::now() < busy_by;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIntervalMs));
                    if (!common::idle_ready_exists(id)) {
                        ++quiet_waits;
                        continue;
                    }
                    common::clear_idle_ready(id);
                    quiet_waits = 0;
                }
                ASSERT_FALSE(common::idle_ready_exists(id));
                const auto wait_queue = Clock::now() + 10s;
                while (queued_rows(id).size() < 2 && Clock::now() < wait_queue) std::this_thread::sleep_for(20ms);
            }
            KillRecord record;
            for (const auto& row : queued_rows(id)) record.queued.emplace(row.from_id, row.body);
            record.killed_ms = wall_ms();
            fleet.runs[victim].back()->kill();
            ASSERT_TRUE(fleet.runs[victim].back()->wait_exit(30000));
            record.reaped_ms = wall_ms();
            result.kills.push_back(record);
            if (!plan.random_kills) std::this_thread::sleep_for(300ms);  // senders meet a closed port meanwhile
            fleet.runs[victim].push_back(start_agent(home, victim));
            ASSERT_TRUE(wait_until_listening(id, kStartMs));
            ++next_kill;
        }
        const bool senders_done = std::all_of(senders.begin(), senders.end(), [](auto& s) { return s->wait_exit(0); });
        const bool slots_done = std::all_of(slots.begin(), slots.end(), [](auto& s) { return s.added; });
        if (senders_done && slots_done && next_kill == kill_at.size()) break;
        std::this_thread::sleep_for(20ms);
    }
    for (auto& sender : senders) {
        ASSERT_EQ(sender->wait_exit(0), 0) << sender->out() << sender->err();
        for (const auto& [i, w] : read_send_log(sender->out())) result.sends[i] = w;
    }
    ASSERT_EQ(result.sends.size(), static_cast<std::size_t>(plan.messages));
    common::set_idle_ready(fleet.ids[kToggledAgent]);
}

std::string all_output(const std::vector<std::unique_ptr<KivChild>>& runs) {
    std::string out;
    for (const auto& run : runs) out += run->out();
    return out;
}

bool in_flight_at_a_kill(const SendWindow& w, const std::vector<KillRecord>& kills) {
    return std::any_of(kills.begin(), kills.end(), [&](const KillRecord& k) {
        return w.end_ms >= k.killed_ms - kInFlightMs && w.start_ms <= k.reaped_ms;
    });
}

// "send ended -12 ms from kill 0" (12 ms before it) for the diagnostics of messages lost in flight.
std::string sent_relative_to_kills(const SendWindow& w, const std::vector<KillRecord>& kills) {
    std::string text;
    for (std::size_t c = 0; c < kills.size(); ++c) {
        if (w.end_ms < kills[c].killed_ms - kInFlightMs || w.start_ms > kills[c].reaped_ms) continue;
        text += "send ended " + std::to_string(w.end_ms - kills[c].killed_ms) + " ms from kill " + std::to_string(c);
    }
    return text;
}

// Counts, per agent, each message as written events plus rows still queued in its spool.
struct Tally {
    std::map<std::pair<std::string, std::string>, int> messages;  // (from, body)
    std::map<std::string, int> pulses;                            // pulse text
    std::vector<std::string> strays;                              // lines that are no event
};

template <typename Key>
int occurrences(const std::map<Key, int>& counts, const Key& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

Tally count_events(const std::string& out) {
    Tally t;
    for (const auto& event : parse_events(out)) {
        if (event.kind == Event::Message) ++t.messages[{event.from, event.content}];
        else if (event.kind == Event::Alarm) ++t.pulses[event.content];
        else t.strays.push_back(event.content);
    }
    return t;
}

// The agent's events plus what still waits in its spool (a fired pulse counts as its text).
Tally tally(const std::string& id, const std::string& out) {
    Tally t = count_events(out);
    for (const auto& row : queued_rows(id)) {
        const auto text = row.from_id == id ? pulse_text_of(row.body) : std::nullopt;
        if (text) ++t.pulses[*text];
        else ++t.messages[{row.from_id, row.body}];
    }
    return t;
}

// Everything sent that can be accounted for is: written once, or still queued.
bool settled(const Plan& plan, const TrafficOutcome& r) {
    for (int a = 0; a < plan.agents; ++a) {
        const auto t = tally(r.fleet.ids[a], all_output(r.fleet.runs[a]));
        for (int i = a; i < plan.messages; i += plan.agents) {
            const Planned m = planned_message(plan, i);
            if (t.messages.count({m.sender, m.body}) == 0 && r.sends.at(i).acknowledged) return false;
        }
        for (int s = 0; s < plan.pulses_per_agent; ++s) {
            if (t.pulses.count(pulse_name(s, a)) == 0) return false;
        }
    }
    return true;
}

void stop_fleet(const Fleet& fleet) {
    for (const auto& id : fleet.ids) ASSERT_TRUE(common::write_empty_file(common::perch_dir(id) / ".stop"));
    for (std::size_t a = 0; a < fleet.ids.size(); ++a) {
        auto& last = *fleet.runs[a].back();
        EXPECT_EQ(last.wait_exit(60000), 0) << fleet.ids[a] << "\n" << last.err();
        EXPECT_TRUE(last.err().ends_with(status_text("\u2716", "TERMINATED:" + fleet.ids[a]))) << last.err();
    }
}

void check_accounting(const Plan& plan, const TrafficOutcome& r) {
    for (int a = 0; a < plan.agents; ++a) {
        const std::string& id = r.fleet.ids[a];
        const bool victim = plan.kill_cycles > 0 && a == plan.agents - 1;
        const auto t = tally(id, all_output(r.fleet.runs[a]));
        EXPECT_TRUE(t.strays.empty()) << id << " wrote a line that is no event: " << t.strays.front();
        std::set<std::pair<std::string, std::string>> expected;
        for (int i = a; i < plan.messages; i += plan.agents) {
            const Planned m = planned_message(plan, i);
            expected.emplace(m.sender, m.body);
            const SendWindow& w = r.sends.at(i);
            const int seen = occurrences(t.messages, {m.sender, m.body});
            EXPECT_TRUE(w.acknowledged || seen == 0) << id << ": " << m.body << " reported lost, yet shown";
            if (!w.acknowledged) continue;
            if (victim && in_flight_at_a_kill(w, r.kills)) {
                EXPECT_GE(seen, 1) << id << ": " << m.body << " acknowledged and lost at a kill ("
                                   << sent_relative_to_kills(w, r.kills) << ")";
                EXPECT_LE(seen, 2) << id << " wrote " << m.body << " " << seen << " times";
            } else {
                EXPECT_EQ(seen, 1) << id << ": " << m.body << " from " << m.sender << " written or queued " << seen
                                   << " times";
            }
        }
        for (const auto& [message, count] : t.messages) {
            EXPECT_TRUE(expected.contains(message)) << id << " got " << message.second << " from " << message.first;
        }
        for (int s = 0; s < plan.pulses_per_agent; ++s) {
            const int fired = occurrences(t.pulses, pulse_name(s, a));
            // A loop killed between firing a pulse and rewriting the file fires it again after restart.
            if (victim) {
                EXPECT_TRUE(fired >= 1 && fired <= plan.kill_cycles + 1) << id << " pulse " << s << ": " << fired;
            } else {
                EXPECT_EQ(fired, 1) << id << " pulse " << s;
            }
        }
        EXPECT_EQ(t.pulses.size(), static_cast<std::size_t>(plan.pulses_per_agent)) << id;
        for (std::size_t life = 0; life < r.fleet.runs[a].size(); ++life) {
            const auto& run = *r.fleet.runs[a][life];
            EXPECT_EQ(run.err().find("[FIRE-"), std::string::npos) << run.err();
            EXPECT_EQ(run.err().find("\u26a0"), std::string::npos) << run.err();
            // Within one life of a loop no pulse fires twice. A life after a kill may also write the
            // copy that the killed loop had fired into the spool just before its rewrite of the file.
            for (const auto& [text, count] : count_events(run.out()).pulses) {
                const auto carried_over = [&](const auto& queued) { return pulse_text_of(queued.second) == text; };
                const bool carried = life > 0 && std::ranges::any_of(r.kills[life - 1].queued, carried_over);
                EXPECT_LE(count, carried ? 2 : 1) << id << " fired " << text << " " << count << " times";
            }
        }
    }
}

// Whether the message's send overlapped a kill (see in_flight_at_a_kill).
bool sent_in_flight(const Plan& plan, const TrafficOutcome& r, const std::pair<std::string, std::string>& message) {
    for (int i = 0; i < plan.messages; ++i) {
        const Planned m = planned_message(plan, i);
        if (m.sender != message.first || m.body != message.second) continue;
        const auto window = r.sends.find(i);
        return window != r.sends.end() && in_flight_at_a_kill(window->second, r.kills);
    }
    return false;
}

// What was queued when a loop died comes out of the next loop for the agent, once. A message in
// flight at the kill may come twice: a busy loop stores what arrives in its spool and then tells
// the sender, and a loop killed between the two leaves its row while the sender, told nothing,
// queues its own copy.
void check_kills(const Plan& plan, const TrafficOutcome& r) {
    const int victim = plan.agents - 1;
    const std::string& id = r.fleet.ids[victim];
    ASSERT_EQ(r.kills.size(), static_cast<std::size_t>(plan.kill_cycles));
    ASSERT_EQ(r.fleet.runs[victim].size(), static_cast<std::size_t>(plan.kill_cycles + 1));
    for (std::size_t c = 0; c < r.kills.size(); ++c) {
        EXPECT_FALSE(r.kills[c].queued.empty()) << "nothing was queued before kill " << c;
        const auto after = count_events(r.fleet.runs[victim][c + 1]->out());
        const auto before = count_events(r.fleet.runs[victim][c]->out());
        for (const auto& [from, body] : r.kills[c].queued) {
            const auto pulse = from == id ? pulse_text_of(body) : std::nullopt;
            if (pulse) {
                EXPECT_GE(occurrences(after.pulses, *pulse), 1) << "queued pulse " << *pulse << " lost at kill " << c;
                continue;
            }
            const int shown = occurrences(after.messages, {from, body});
            if (sent_in_flight(plan, r, {from, body})) {
                EXPECT_TRUE(shown == 1 || shown == 2) << "queued " << body << " shown " << shown << " times after kill " << c;
            } else {
                EXPECT_EQ(shown, 1) << "queued " << body << " not after kill " << c;
            }
            EXPECT_EQ(occurrences(before.messages, {from, body}), 0) << "queued " << body << " before kill " << c;
        }
    }
}

void run_and_check(const Plan& plan) {
    AgentHome home;
    TrafficOutcome result;
    run_traffic(home, plan, result);
    if (::testing::Test::HasFatalFailure()) return;
    const auto until = Clock::now() + 180s;
    while (!settled(plan, result) && Clock::now() < until) std::this_thread::sleep_for(200ms);
    stop_fleet(result.fleet);
    check_accounting(plan, result);
    if (plan.kill_cycles > 0 && !plan.random_kills) check_kills(plan, result);
}

TEST(Load, EveryMessageIsWrittenOnceOrStillQueuedAndEveryPulseFiresOnce) {
    run_and_check(long_run() ? Plan{10, 8, 2000, 20000, 6, 0} : Plan{10, 8, 1000, 5000, 2, 0});
}

TEST(Load, KilledLoopLosesNothingQueuedAndDeliversItAfterRestart) {
    run_and_check(long_run() ? Plan{10, 8, 2000, 30000, 6, 3} : Plan{3, 4, 300, 6000, 2, 1});
}

// Kills at whatever moment comes: in a wait, while a frame is read, between an event and its mark.
// Whatever a sender was told was delivered or queued is shown at least once.
TEST(Load, RandomKillsLoseNothingThatWasAcknowledged) {
    run_and_check(long_run() ? Plan{4, 4, 1000, 40000, 4, 20, true} : Plan{3, 4, 200, 6000, 2, 4, true});
}

// --- pulse-file writers under contention ---------------------------------------------------------

/// A pulse file of `pending` pulses (due in an hour) and `adders` concurrent `kiv pulse add` processes.
struct PulseCrowd {
    int pending;
    int adders;
};

PulseCrowd pulse_crowd() {
    if (on_windows()) return {200, 20};  // each Wine process start costs most of a second
    return long_run() ? PulseCrowd{2000, 200} : PulseCrowd{500, 50};
}

std::string added_name(int i) { return "added-" + std::to_string(i); }

TEST(PulseWriters, ConcurrentAddsWhileTheLoopDrainsLoseNothing) {
    const PulseCrowd crowd = pulse_crowd();
    AgentHome home;
    const std::string id = "crowd";
    const fs::path path = kiv::pulse_file_path(id);
    const std::int64_t start_epoch = kiv::now_secs();
    std::vector<kiv::PulseEntry> pending;
    for (int i = 0; i < crowd.pending; ++i) pending.push_back({"pending-" + std::to_string(i), start_epoch + 3600 + i});
    kiv::write_pulse_file(path, pending);
    auto agent = home.start_poll(id, {}, {}, kIntervalMs);
    ASSERT_TRUE(wait_until_listening(id, kStartMs)) << agent->err();

    // A reader meanwhile: every file it sees must be whole, all pending pulses included.
    std::atomic<bool> adding{true};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (adding) {
            const auto text = platform::read_file(path);
            ++reads;
            if (!text || kiv::parse_pulse_file(*text).size() < pending.size()) ++torn;
            std::this_thread::sleep_for(1ms);
        }
    });

    // Due times spread over the next 20 s, so the loop fires and rewrites while the adds go on.
    const std::int64_t base = kiv::now_secs() + 1;
    const auto began = Clock::now();
    std::vector<std::unique_ptr<KivChild>> adds;
    for (int i = 0; i < crowd.adders; ++i) {
        const std::int64_t due = base + 20LL * i / crowd.adders;
        adds.push_back(std::make_unique<KivChild>(
            std::vector<std::string>{"pulse", "add", id, "--at", std::to_string(due), added_name(i), "--new-agent"},
            home.options()));
    }
    std::vector<int> acknowledged;
    int bounded_out = 0;
    for (int i = 0; i < crowd.adders; ++i) {
        const auto status = adds[i]->wait_exit(300000);
        ASSERT_TRUE(status) << added_name(i) << " did not end";
        if (*status == 0) {
            acknowledged.push_back(i);
        } else {
            // The only failure allowed: the writers' lock stayed taken for the whole wait.
            EXPECT_NE(adds[i]->err().find("another writer held"), std::string::npos) << *status << adds[i]->err();
            ++bounded_out;
        }
    }
    const double add_seconds = std::chrono::duration<double>(Clock::now() - began).count();
    adding = false;
    reader.join();

    // Wait until every acknowledged pulse has had its time and has been fired.
    const auto all_fired = [&] {
        const auto t = tally(id, agent->out());
        return std::all_of(acknowledged.begin(), acknowledged.end(),
                           [&](int i) { return t.pulses.count(added_name(i)) > 0; });
    };
    const auto give_up = Clock::now() + 120s;
    while (!all_fired() && Clock::now() < give_up) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(common::write_empty_file(common::perch_dir(id) / ".stop"));
    EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();

    const auto t = tally(id, agent->out());
    for (const int i : acknowledged) EXPECT_EQ(occurrences(t.pulses, added_name(i)), 1) << added_name(i);
    EXPECT_TRUE(t.strays.empty()) << t.strays.front();
    EXPECT_EQ(kiv::load_pulse_file(path).first, pending) << "the pending pulses are all there, once, in order";
    EXPECT_EQ(agent->err().find("[FIRE-"), std::string::npos) << agent->err();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
    }
    std::printf("%d adds against %d pending pulses: %zu acknowledged, %d gave up at the wait bound, "
                "all ended in %.2f s; %d whole reads meanwhile\n",
                crowd.adders, crowd.pending, acknowledged.size(), bounded_out, add_seconds, reads.load());
}

// Runs as a child: takes the writers' lock of the pulse file of "held" and keeps it until killed.
TEST(LoadWorker, DISABLED_HoldPulseLock) {
    const auto lock = platform::lock_file(kiv::pulse_lock_path(kiv::pulse_file_path("held")), 10s);
    ASSERT_TRUE(lock) << lock.error().message;
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(600s);
}

TEST(PulseWriters, WriterKilledWhileHoldingTheLockDelaysTheNextOnlyUntilItsRelease) {
    AgentHome home;
    auto holder = start_worker("LoadWorker", "HoldPulseLock", {});
    ASSERT_TRUE(holder->wait_for_out("holding", kStartMs)) << holder->err();
    KivChild add({"pulse", "add", "held", "--in", "60", "after the kill", "--new-agent"}, home.options());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(add.wait_exit(0)) << "wrote while another held the lock: " << add.err();
    const auto killed = Clock::now();
    holder->kill();
    ASSERT_TRUE(holder->wait_exit(60000));
    const auto reaped = Clock::now();
    EXPECT_EQ(add.wait_exit(60000), 0) << add.err();
    const auto done = Clock::now();
    // Success alone shows the OS let go: a lock still held would have run the add into its 30 s
    // wait bound. The waiter polls every few ms, so the gap is one process exit and one write; the
    // bound only says "not the wait bound", with room for a saturated machine flushing to disk.
    EXPECT_LT(done - reaped, 15s);
    const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("kill to reaped: %lld ms; reaped to the waiting add's end: %lld ms\n", ms(reaped - killed),
                ms(done - reaped));
    const auto entries = kiv::load_pulse_file(kiv::pulse_file_path("held")).first;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "after the kill");
}

// --- idle cost --------------------------------------------------------------------------------

double cpu_of(std::uint32_t pid) { return platform::process_cpu_seconds(pid).value_or(-1); }

// Runs as a child: burns one second of its own CPU time, says so, then stays alive (idle) until
// the parent has looked.
TEST(LoadWorker, DISABLED_Spin) {
    const auto give_up = Clock::now() + 120s;
    volatile std::uint64_t sink = 0;
    while (cpu_of(platform::current_pid()) < 1.0) {
        ASSERT_LT(Clock::now(), give_up);
        for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    }
    std::fputs("spun\n", stdout);
    std::fflush(stdout);
    while (!fs::exists(go_file()) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
}

TEST(IdleCost, CpuTimeOfAnotherProcessIsRead) {
    AgentHome home;
    const auto started = Clock::now();
    auto spinner = start_worker("LoadWorker", "Spin", {});
    ASSERT_TRUE(spinner->wait_for_out("spun", 150000)) << spinner->out() << spinner->err();
    const double used = cpu_of(spinner->pid());
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(used, 0.9);
    EXPECT_LE(used, wall * std::max(1u, std::thread::hardware_concurrency()) + 0.5);
    ASSERT_TRUE(platform::write_file(go_file(), ""));
    EXPECT_EQ(spinner->wait_exit(60000), 0);
    EXPECT_FALSE(platform::process_cpu_seconds(0xFFFFFFF0u)) << "no such process";
}

TEST(IdleCost, AnIdleLoopBarelyUsesTheProcessor) {
    AgentHome home;
    auto agent = home.start_poll("idle", {}, {}, 50);
    ASSERT_TRUE(wait_until_listening("idle", kStartMs));
    const double before = cpu_of(agent->pid());
    ASSERT_GE(before, 0.0);
    const auto start = Clock::now();
    std::this_thread::sleep_for(3s);
    const double used = cpu_of(agent->pid()) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // About sixty turns; a wait that stopped blocking would use the whole window.
    EXPECT_LT(used, wall / 3) << used << " s of CPU in " << wall << " s";
    EXPECT_EQ(agent->out(), "");
}

// --- bad input at a live agent ----------------------------------------------------------------

/// A live agent that bad input is thrown at; each good message must still come out as its event.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = home_.start_poll(kId, {}, {}, kIntervalMs);
        ASSERT_TRUE(wait_until_listening(kId, kStartMs)) << agent_->err();
        const auto address = common::lookup_address(kId, common::kivery_dir());
        ASSERT_TRUE(address);
        address_ = *platform::parse_socket_address(*address);
    }

    // Sends a good message and waits for its event, which must be the next thing written.
    void expect_delivered(const std::string& body) {
        common::send_to_agent(kId, "good", body);
        expected_out_ += msg_event("good", body);
        ASSERT_TRUE(agent_->wait_for_out(msg_event("good", body), 30000)) << body << "\n" << agent_->err();
        EXPECT_EQ(agent_->out(), expected_out_);
        EXPECT_FALSE(agent_->wait_exit(0)) << "the agent ended";
    }

    std::optional<platform::Socket> connect() {
        auto socket = platform::connect_with_timeout(address_, 2000ms);
        if (!socket) return std::nullopt;
        return std::move(*socket);
    }

    void send_raw(const std::string& bytes) {
        auto socket = connect();
        ASSERT_TRUE(socket);
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const auto n = platform::write_some(*socket, rest, Clock::now() + 5s);
            ASSERT_TRUE(n && *n > 0);
            rest.remove_prefix(*n);
        }
    }

    // Stops the agent through its stop file: status 0, and its streams hold exactly what was expected.
    void stop_and_check_streams() {
        ASSERT_TRUE(common::write_empty_file(common::perch_dir(kId) / ".stop"));
        EXPECT_EQ(agent_->wait_exit(30000), 0);
        EXPECT_EQ(agent_->out(), expected_out_);
        EXPECT_EQ(agent_->err(), ready_line(kId) +
                                     status_text("\u2716", std::string("TERMINATED:") + kId));
        EXPECT_FALSE(fs::exists(common::ready_path(kId)));
        EXPECT_FALSE(common::lookup_address(kId, common::kivery_dir()));
    }

    static constexpr const char* kId = "target";
    AgentHome home_;
    std::unique_ptr<KivChild> agent_;
    platform::SocketAddress address_;
    std::string expected_out_;
};

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST_F(BadInput, BrokenFramesAreDroppedAndGoodOnesStillArrive) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"length far above the limit", be32(0xFFFFFFFFu) + "xx"},
        {"length one above the limit", be32(16'777'217u) + "abc"},
        {"fewer payload bytes than announced", be32(10) + "abc"},
        {"half a length", std::string("\x00\x00", 2)},
        {"payload not UTF-8", be32(2) + "\xFF\xFE"},
        {"truncated UTF-8 sequence", be32(4) + "a\xC3(\n"},
        {"encoded surrogate", be32(4) + "\xED\xA0\x80\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send_raw(c.bytes);
        expect_delivered("after frame " + std::to_string(n++));
        if (HasFatalFailure()) return;
    }
    stop_and_check_streams();
}

TEST_F(BadInput, StalledConnectionsDoNotHoldBackOtherSenders) {
    for (const std::string opening : {std::string(), be32(100) + "only part"}) {
        auto stalled = connect();
        ASSERT_TRUE(stalled);
        if (!opening.empty()) ASSERT_TRUE(platform::write_some(*stalled, opening, Clock::now() + 5s));
        // The stalled peer stays connected all the while: the good message must get past it.
        expect_delivered(opening.empty() ? "past a silent peer" : "past a peer that stopped mid-frame");
        if (HasFatalFailure()) return;
    }
    stop_and_check_streams();
}

TEST_F(BadInput, ConnectionsClosedWithoutAFrameLeaveTheAgentServing) {
    const int connections = long_run() ? 5000 : 1000;
    const auto until = Clock::now() + 240s;
    int opened = 0;
    for (int i = 0; i < connections && Clock::now() < until; ++i) opened += connect().has_value();
    // A full backlog may refuse a few under load, but nearly all must have been taken.
    EXPECT_GT(opened, connections * 9 / 10);
    expect_delivered("after the empty connections");
    stop_and_check_streams();
}

TEST_F(BadInput, GarbagePulseFileIsNamedOnceAndLeftAlone) {
    const auto pulse_file = kiv::pulse_file_path(kId);
    const char garbage[] = "\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"x\"}]\x00\xFF garbage";
    const std::string garbage_text(garbage, sizeof garbage - 1);
    replace_whole(pulse_file, garbage_text);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
    expect_delivered("after a garbage pulse file");
    const auto refused = kiv::add_pulse(kId, kiv::now_secs() - 1, "refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(slurp(pulse_file), garbage_text) << "what may be someone's pulses is not replaced";
    remove_file(pulse_file);
    ASSERT_TRUE(kiv::add_pulse(kId, kiv::now_secs() - 1, "after garbage"));
    ASSERT_TRUE(agent_->wait_for_out(">after garbage</EVENT>\n", 30000)) << agent_->err();
    expected_out_ = agent_->out();
    EXPECT_EQ(slurp(pulse_file), "[]");
    replace_whole(pulse_file, "{\"epoch\": 5}");  // valid JSON, but no list
    expect_delivered("after a pulse file that is no list");
    ASSERT_TRUE(common::write_empty_file(common::perch_dir(kId) / ".stop"));
    EXPECT_EQ(agent_->wait_exit(30000), 0);
    EXPECT_EQ(agent_->out(), expected_out_);
    const auto named = [&](const std::string& why) {
        return kiv::warning_line_text("pulse file " + platform::path_to_utf8(pulse_file) + " does not parse: " + why);
    };
    EXPECT_EQ(agent_->err(), ready_line(kId) + named("it begins with a byte order mark") +
                                 named("it holds a JSON object, not an array") +
                                 status_text("\u2716", std::string("TERMINATED:") + kId));
}

TEST_F(BadInput, TruncatedAndGarbageInfoRecordsChangeNothing) {
    const auto info = common::info_json_path(kId);
    const std::string whole = slurp(info);
    ASSERT_GT(whole.size(), 10u);
    overwrite(info, whole.substr(0, whole.size() / 2));
    expect_delivered("after a truncated info.json");
    const char garbage[] = "\x00\xFFnot json at all\n";
    overwrite(info, std::string(garbage, sizeof garbage - 1));
    expect_delivered("after a garbage info.json");
    stop_and_check_streams();
}

TEST_F(BadInput, CorruptSpoolDoesNotStopDirectDelivery) {
    const auto spool = common::perch_dir(kId) / "spool.db";
    ASSERT_TRUE(common::count_ready_messages(kId, common::kivery_dir()));  // the file exists
    std::string garbage(8192, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
    overwrite(spool, garbage);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));  // a few idle takes fail meanwhile
    expect_delivered("past a corrupt spool");
    expect_delivered("past a corrupt spool, again");
    // Once the broken file is gone the spool works again, and so does delivery from it.
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) remove_file(common::perch_dir(kId) / name);
    ASSERT_TRUE(common::spool_message(kId, "good", "from a fresh spool", common::kivery_dir()));
    expected_out_ += msg_event("good", "from a fresh spool");
    ASSERT_TRUE(agent_->wait_for_out(msg_event("good", "from a fresh spool"), 30000)) << agent_->err();
    EXPECT_EQ(agent_->out(), expected_out_);
    stop_and_check_streams();
}

}  // namespace
}  // namespace vyr::test
