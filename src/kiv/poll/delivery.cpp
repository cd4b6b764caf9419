#include <algorithm>
#include <set>

#include "common/perch.h"
#include "common/spool.h"
#include "common/types.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"

namespace vyr::kiv {
namespace {

// Senders without repetition, in byte order, joined with ", " (an empty sender stays an empty item).
std::string sender_list(const std::vector<common::SpoolRecord>& records) {
    std::set<std::string> senders;
    for (const auto& record : records) senders.insert(record.from_id);
    std::string out;
    bool first = true;
    for (const auto& sender : senders) {
        if (!first) out += ", ";
        out += sender;
        first = false;
    }
    return out;
}

void emit_delivery_texts(const std::string& id, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        const auto [sender, body] = common::split_delivery_text(text);
        emit_event(id, sender, body);
    }
}

// The idle marker by the path named at start-up: a delivery sets and clears it without resolving
// the home again.
void mark_idle(const PollState& state) { (void)common::write_empty_file(state.idle_ready); }
void mark_busy(const PollState& state) { common::remove_file_quietly(state.idle_ready); }

bool found_nothing(const std::vector<std::string>& texts) { return texts.empty(); }
bool found_nothing(std::int64_t count) { return count == 0; }

// A take (or count) whose only purpose is finding queued messages runs only when the gate cannot
// vouch that it would find none; a skipped one answers as an empty take would.
template <typename Take>
auto gated_take(PollState& state, common::SpoolEmptiness wanted, Take take) -> decltype(take(Path())) {
    // The look uses the perch found at start-up: a spool that is not there any more is a change,
    // and the take that follows resolves the home afresh (recreating what is missing).
    const auto look = common::look_at_spool(state.spool_files);
    if (!common::spool_take_needed(state.spool_gate, wanted, look)) return {};
    auto result = take(common::kivery_dir());
    if (result && found_nothing(*result)) {
        common::note_empty_take(state.spool_gate, look, wanted);
    } else {
        common::note_spool_changed(state.spool_gate);
    }
    return result;
}

// After a delivery: once mode gives the agent up and returns; otherwise the agent is idle again.
Next after_delivery(PollState& state) {
    if (state.params.once) {
        common::release_busy(*state.listener);
        return Next::Return;
    }
    state.spool_deadline.reset();
    mark_idle(state);
    return Next::Continue;
}

}  // namespace

void deliver_at_start_up(PollState& state) {
    const std::string& id = state.params.id;
    const auto records = common::take_all_records(id, common::kivery_dir());
    if (!records || records->empty()) return;
    common::mark_info_busy(state.info);
    mark_busy(state);
    if (records->size() >= 2) {
        status_line(kCheck, "DRAIN:" + std::to_string(records->size()) + " queued messages (senders: " +
                                sender_list(*records) + ")");
    }
    for (const auto& record : *records) emit_event(id, record.from_id, record.body);
    if (state.params.once) end_process(0);
}

Next deliver_listener_message(PollState& state, const std::string& wire_text) {
    const std::string& id = state.params.id;
    const auto [sender, body] = common::split_delivery_text(wire_text);
    if (!common::entry_exists(state.idle_ready)) {
        // Only a committed write lets the sender count the message as taken; otherwise it queues
        // the message itself.
        if (auto stored = common::spool_message(id, sender, body, common::kivery_dir())) {
            common::acknowledge_message(*state.listener);
        } else {
            common::refuse_message(*state.listener);
            warning_line("Could not queue a message from " + (sender.empty() ? std::string("(no sender)") : sender) +
                         ": " + stored.error().message + "; its sender keeps it");
        }
        common::note_spool_changed(state.spool_gate);
        if (!state.spool_deadline) state.spool_deadline = MonoClock::now() + state.spool_timeout;
        return Next::Continue;
    }
    const auto queued = gated_take(state, common::SpoolEmptiness::all,
                                   [&](const Path& kivery) { return common::take_all_messages(id, kivery); });
    mark_busy(state);
    if (queued) emit_delivery_texts(id, *queued);
    emit_event(id, sender, body);
    common::acknowledge_message(*state.listener);
    if (state.params.once) {
        common::release_busy(*state.listener);
        return Next::Return;
    }
    mark_idle(state);
    return Next::Continue;
}

Next check_spool_timeout(PollState& state) {
    if (!state.spool_deadline) return Next::Continue;
    const std::string& id = state.params.id;
    if (common::entry_exists(state.idle_ready)) {
        state.spool_deadline.reset();
        return Next::Continue;
    }
    const auto count = gated_take(state, common::SpoolEmptiness::ready,
                                  [&](const Path& kivery) { return common::count_ready_messages(id, kivery); });
    if (count.value_or(1) == 0) {
        state.spool_deadline.reset();
        return Next::Continue;
    }
    if (MonoClock::now() < *state.spool_deadline) return Next::Continue;
    status_line(kCheck, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
    const auto taken = common::take_all_messages(id, common::kivery_dir());
    common::note_spool_changed(state.spool_gate);
    if (!taken) {
        if (state.params.once) {
            mark_busy(state);
            common::release_busy(*state.listener);
            return Next::Return;
        }
        state.spool_deadline.reset();
        return Next::Continue;
    }
    mark_busy(state);
    emit_delivery_texts(id, *taken);
    return after_delivery(state);
}

Next deliver_when_idle(PollState& state) {
    const std::string& id = state.params.id;
    if (!common::entry_exists(state.idle_ready)) return Next::Continue;
    const auto taken = gated_take(state, common::SpoolEmptiness::ready,
                                  [&](const Path& kivery) { return common::take_ready_messages(id, kivery); });
    if (!taken) return Next::Continue;
    if (taken->empty()) {
        state.spool_deadline.reset();
        return Next::Continue;
    }
    mark_busy(state);
    emit_delivery_texts(id, *taken);
    return after_delivery(state);
}

}  // namespace vyr::kiv
