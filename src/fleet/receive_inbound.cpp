#include "fleet/receive_inbound.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/send.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "common/agent_id.h"
#include "common/kivery.h"
#include "fleet/fleet_route.h"
#include "fleet/fleet_store.h"
#include "fleet/inbound_check.h"

namespace vyr::fleet {
namespace {

constexpr std::size_t kFetchBatch = 64;

// Hands one message to its local recipient; false when it could be neither delivered nor queued.
bool hand_over(Receiver& r, InboundMessage& message) {
    const std::string key = handed_key(message.from_node, message.msg_id);
    std::expected<bool, Error> handed = false;
    {
        std::lock_guard lock(r.db_mutex);
        handed = was_handed(r.db, key);
    }
    if (!handed) return false;
    if (!*handed) {
        // Always id@node, from what the broker proves: never a local sender's name.
        if (common::deliver_to_agent(message.to_id, sender_shown(message), message.body) == common::SendOutcome::lost) return false;
        // Killed here, the bridge shows this message again after its restart (one per recipient
        // being handed messages): the consumer hands it out again and its id was not recorded.
        if (!r.handed.note(r.db, r.db_mutex, key)) return false;
        common::test_point("fleet-handed");
        if (common::trace_enabled()) r.log.say("handed " + message.msg_id + " to " + message.to_id);
    }
    acknowledge(message);
    return true;
}

// A call keeps fetching while earlier messages are being handed over, for at most this long; then
// it lets the bridge look at its stop marker and connection.
constexpr auto kLongestCall = std::chrono::seconds(1);
// The wait of a fetch while hand-overs are under way. Short, because the client ends a fetch only
// when its batch is full or its wait is over: a message that comes meanwhile waits out the rest
// of it.
constexpr auto kRefetchWait = std::chrono::milliseconds(2);
// Recipients beyond this many share lanes.
constexpr std::size_t kMostLanes = 16;

// Each lane hands its messages over in the order they came, one at a time, on a thread of its
// own; one recipient's messages always go to the same lane. A recipient whose message could not
// be handed over gets nothing more in this call: the consumer is rewound after it, so that
// message and the ones behind it come again in order.
struct Lane {
    std::deque<InboundMessage> waiting;
    std::thread worker;
};

struct Lanes {
    explicit Lanes(Receiver& receiver) : r(receiver) {}

    Receiver& r;
    std::mutex mutex;
    std::condition_variable changed;  // a message came for a lane, or nothing more comes
    std::condition_variable room;     // a message was handed over (or failed)
    std::vector<std::unique_ptr<Lane>> lanes;
    std::map<std::string, std::size_t> lane_of;  // recipient -> index in lanes
    std::set<std::string> failed;                // recipients whose hand-over failed
    std::size_t in_hand = 0;                     // messages waiting or being handed over
    bool closing = false;                        // nothing more comes: a lane ends once empty
};

void run_lane(Lanes& all, Lane& lane) {
    std::unique_lock lock(all.mutex);
    for (;;) {
        all.changed.wait(lock, [&] { return !lane.waiting.empty() || all.closing; });
        if (lane.waiting.empty()) return;
        InboundMessage message = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        if (!all.failed.contains(message.to_id)) {
            lock.unlock();
            const bool handed = hand_over(all.r, message);
            lock.lock();
            if (!handed) all.failed.insert(message.to_id);
        }
        --all.in_hand;
        all.room.notify_one();
    }
}

// A message that fails the checks never reaches a file of the home but the fleet file: kept there
// for the operator, said in one line, and acknowledged, so it neither comes again nor holds up the
// messages behind it.
bool refused(Receiver& r, InboundMessage& message) {
    const auto problem = check_inbound(message, r.node);
    if (!problem) return false;
    std::string kept = "set aside in kivery/.fleet";
    {
        std::lock_guard lock(r.db_mutex);
        const SetAside what{"in", message.msg_id, message.subject, message.from_header, message.body, *problem};
        if (auto stored = set_aside(r.db, what); !stored) kept = "not kept: " + stored.error().message;
    }
    r.log.say("refused a message on " + common::shown_id(message.subject) + ": " + *problem + "; " + kept);
    acknowledge(message);
    return true;
}

void dispatch(Lanes& all, std::vector<InboundMessage>& messages) {
    std::lock_guard lock(all.mutex);
    for (auto& message : messages) {
        const auto at = all.lane_of.emplace(message.to_id, all.lane_of.size() % kMostLanes).first;
        if (at->second == all.lanes.size()) {
            all.lanes.push_back(std::make_unique<Lane>());
            Lane& lane = *all.lanes.back();
            lane.worker = std::thread([&all, &lane] { run_lane(all, lane); });
        }
        all.lanes[at->second]->waiting.push_back(std::move(message));
        ++all.in_hand;
    }
    all.changed.notify_all();
}

// Waits until the lanes hold nothing (or one failed).
void wait_for_lanes(Lanes& all) {
    std::unique_lock lock(all.mutex);
    while (all.in_hand > 0 && all.failed.empty()) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
}

bool handed_already(Receiver& r, const std::string& key) {
    std::lock_guard lock(r.db_mutex);
    return was_handed(r.db, key).value_or(false);
}

// A held message that a message of the batch names as sent before it, by its sender's node.
struct AwaitedHeld {
    std::string from_node;
    std::string to_id;
};

// The held messages (by hand-over key) that the batch's messages name as sent before them and that
// are not handed over yet (nor looked for in vain before). A sender names its own node's held
// messages only.
std::map<std::string, AwaitedHeld> held_awaited(Receiver& r, const std::vector<InboundMessage>& batch) {
    std::map<std::string, AwaitedHeld> awaited;
    for (const auto& message : batch) {
        if (message.held_before.empty()) continue;
        const std::string key = handed_key(message.from_node, message.held_before);
        if (r.held_not_found.contains(key) || handed_already(r, key)) continue;
        awaited.emplace(key, AwaitedHeld{message.from_node, message.to_id});
    }
    return awaited;
}

// Nothing more to wait for: the held message was handed over here, or its sender's node has no
// message held for the id any more (another node took it, it aged out, or it never was: the
// naming message is another node's word, and must not hold up the messages of others).
bool held_settled(Receiver& r, const std::string& key, const AwaitedHeld& held) {
    if (handed_already(r, key)) return true;
    const auto still_held = holds_held(r.broker, held.from_node, held.to_id);
    if (!still_held) r.log.report(still_held.error());
    return still_held && !*still_held;
}

// A message went held for no node, its sender's next one straight to this node: the held one is
// handed over first. It may still wait behind a deferral (up to two seconds) of a look made before
// its recipient was here; one that does not turn up is given up.
constexpr auto kHeldSearch = std::chrono::seconds(3);

void hand_over_held_first(Lanes& all, const std::vector<InboundMessage>& batch) {
    auto awaited = held_awaited(all.r, batch);
    const auto settled = [&](const auto& entry) { return held_settled(all.r, entry.first, entry.second); };
    std::erase_if(awaited, settled);
    if (awaited.empty()) return;
    // What the lanes hold now came before the held message: handed over first.
    wait_for_lanes(all);
    const auto until = std::chrono::steady_clock::now() + kHeldSearch;
    while (!awaited.empty() && std::chrono::steady_clock::now() < until) {
        take_held(all.r, std::chrono::milliseconds(200));
        std::erase_if(awaited, settled);
    }
    for (const auto& entry : awaited) all.r.held_not_found.insert(entry.first);
}

// The messages that pass the checks go to the lanes, behind the held ones they name: a held
// message is known by its sender's node, which only the checks establish.
void take_batch(Lanes& all, std::vector<InboundMessage>& messages) {
    std::erase_if(messages, [&](InboundMessage& message) { return refused(all.r, message); });
    hand_over_held_first(all, messages);
    dispatch(all, messages);
}

// The consumer lets out no more than its window before acknowledgements: while the lanes hold
// most of it, a fetch would only wait out its time for the few the last hand-overs freed, and each
// fetch is a request the server keeps and answers. Waits until a full batch may come instead.
void wait_for_room(Lanes& all, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(all.mutex);
    all.room.wait_until(lock, until, [&] { return all.in_hand + kFetchBatch <= kInboundWindow || !all.failed.empty(); });
}

bool all_handed_or_failed(Lanes& all) {
    std::lock_guard lock(all.mutex);
    return all.in_hand == 0 || !all.failed.empty();
}

bool any_failed(Lanes& all) {
    std::lock_guard lock(all.mutex);
    return !all.failed.empty();
}

// Lets every lane finish what it holds and waits for it; returns the recipients that failed.
std::set<std::string> finish(Lanes& all) {
    {
        std::lock_guard lock(all.mutex);
        all.closing = true;
    }
    all.changed.notify_all();
    for (auto& lane : all.lanes) lane->worker.join();
    return all.failed;
}

// A fetch that overlapped a reconnect may hold messages newer than some the server had sent into
// the lost connection, which it redelivers only after the acknowledgement wait: none of them is
// handed over, and the next call rewinds the consumer so that all come again in order.
bool reconnected_meanwhile(const Receiver& r) { return broker_reconnects(r.broker) != r.reconnects_seen; }

}  // namespace

std::size_t receive_inbound(Receiver& r, std::chrono::milliseconds wait) {
    // Messages the server sent while the connection was down are redelivered only after the
    // acknowledgement wait, behind newer ones: rewind instead.
    if (const auto reconnects = broker_reconnects(r.broker); reconnects != r.reconnects_seen) {
        r.reconnects_seen = reconnects;
        r.rewind = true;
    }
    if (r.rewind) {
        if (auto rewound = rewind_inbound(r.broker); !rewound) {
            r.log.report(rewound.error());
            std::this_thread::sleep_for(wait);
            return 0;
        }
        r.rewind = false;
    }
    // The long wait asks for one message: the client ends a fetch only when its batch is full or
    // its wait is over, so a message alone in a batch's wait would sit out the whole wait. The
    // rest come in batches below while the lanes work.
    auto messages = fetch_inbound(r.broker, 1, wait, false);
    if (!messages) {
        // The consumer may be gone (another holder of this node's credentials deleted it): the
        // rewind makes it again.
        r.log.report(messages.error());
        r.rewind = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
    if (messages->empty() || reconnected_meanwhile(r)) return messages->size();
    std::size_t fetched = messages->size();
    Lanes lanes{r};
    take_batch(lanes, *messages);
    // More is fetched while the lanes work, so no lane waits for the slowest of a batch.
    const auto until = std::chrono::steady_clock::now() + kLongestCall;
    while (std::chrono::steady_clock::now() < until && !any_failed(lanes)) {
        wait_for_room(lanes, until);
        auto more = fetch_inbound(r.broker, static_cast<int>(kFetchBatch), kRefetchWait, false);
        if (!more) {
            r.log.report(more.error());
            r.rewind = true;
            break;
        }
        if (reconnected_meanwhile(r)) break;
        if (more->empty()) {
            if (all_handed_or_failed(lanes)) break;
            continue;
        }
        fetched += more->size();
        take_batch(lanes, *more);
    }
    const std::set<std::string> failed = finish(lanes);
    if (!failed.empty()) {
        for (const auto& recipient : failed) r.log.report("cannot hand a message to " + recipient + "; the stream keeps it");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r.rewind = true;
    }
    return fetched;
}

std::size_t take_held(Receiver& r, std::chrono::milliseconds wait) {
    auto messages = fetch_inbound(r.broker, 256, wait, true);
    if (!messages) {
        r.log.report(messages.error());
        return 0;
    }
    const common::Path kivery = common::kivery_dir();
    for (auto& message : *messages) {
        // A held message names its recipient and sender like any other: checked before the id is
        // looked for among this home's files.
        if (refused(r, message)) continue;
        if (!agent_known_here(message.to_id, kivery)) {
            defer(message, std::chrono::seconds(2));
            continue;
        }
        if (!hand_over(r, message)) {
            r.log.report("cannot hand a held message to " + message.to_id + "; the stream keeps it");
            defer(message, std::chrono::seconds(1));
            continue;
        }
        if (auto removed = remove_held(r.broker, message); !removed) r.log.report(removed.error());
    }
    return messages->size();
}

}  // namespace vyr::fleet
