#include "fleet/receive_inbound.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/send.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "fleet/fleet_names.h"

namespace vyr::fleet {
namespace {

constexpr int kFetchBatch = 64;

// Hands one message to its local recipient; false when it could be neither delivered nor queued.
bool hand_over(Receiver& r, InboundMessage& message) {
    std::expected<bool, Error> handed = false;
    {
        std::lock_guard lock(r.db_mutex);
        handed = was_handed(r.db, message.msg_id);
    }
    if (!handed) return false;
    if (!*handed) {
        const std::string sender = message.from_id.empty() ? std::string() : fleet_sender(message.from_id, message.from_node);
        if (common::deliver_to_agent(message.to_id, sender, message.body) == common::SendOutcome::lost) return false;
        // Killed here, the bridge shows this message again after its restart (one per recipient
        // being handed messages): the consumer hands it out again and its id was not recorded.
        {
            std::lock_guard lock(r.db_mutex);
            if (!note_handed(r.db, message.msg_id, common::unix_seconds_now())) return false;
        }
        common::test_point("fleet-handed");
        if (common::trace_enabled()) r.log.say("handed " + message.msg_id + " to " + message.to_id);
    }
    acknowledge(message);
    return true;
}

// Hands over one recipient's messages in order; the first that fails stops the rest.
bool hand_over_in_order(Receiver& r, const std::vector<InboundMessage*>& messages, std::string& failed_for) {
    for (InboundMessage* message : messages) {
        if (!hand_over(r, *message)) {
            failed_for = message->to_id;
            return false;
        }
    }
    return true;
}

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
    auto messages = fetch_inbound(r.broker, kFetchBatch, wait, false);
    if (!messages) {
        r.log.report(messages.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
    }
    std::map<std::string, std::vector<InboundMessage*>> by_recipient;
    for (auto& message : *messages) by_recipient[message.to_id].push_back(&message);
    std::vector<std::string> failed(by_recipient.size());
    std::atomic<bool> all_handed{true};
    std::vector<std::thread> side_by_side;
    std::size_t group = 0;
    for (const auto& [recipient, in_order] : by_recipient) {
        auto hand = [&r, &in_order, &failed_for = failed[group], &all_handed] {
            if (!hand_over_in_order(r, in_order, failed_for)) all_handed = false;
        };
        // The last recipient's messages are handed over by this thread.
        if (++group == by_recipient.size()) {
            hand();
        } else {
            side_by_side.emplace_back(hand);
        }
    }
    for (auto& thread : side_by_side) thread.join();
    if (!all_handed) {
        for (const auto& recipient : failed) {
            if (!recipient.empty()) r.log.report("cannot hand a message to " + recipient + "; the stream keeps it");
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r.rewind = true;
    }
    return messages->size();
}

}  // namespace vyr::fleet
