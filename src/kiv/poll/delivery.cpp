#include <algorithm>
#include <set>

#include "platform/idle_turn.h"
#include "common/perch.h"
#include "common/spool.h"
#include "common/test_point.h"
#include "common/types.h"
#include "kiv/delivery_log.h"
#include "kiv/poll/poll.h"
#include "kiv/poll/render.h"
#include "kiv/poll/state.h"
#include "platform/clocks.h"

namespace vyr::kiv {
namespace {

// Senders without repetition, in byte order, joined with ", " (an empty sender stays an empty item).
std::string sender_list(const std::vector<common::SpoolRow>& rows) {
    std::set<std::string> senders;
    for (const auto& row : rows) senders.insert(row.from_id);
    std::string out;
    bool first = true;
    for (const auto& sender : senders) {
        if (!first) out += ", ";
        out += sender;
        first = false;
    }
    return out;
}

// How a row becomes an event: the start-up delivery writes sender and body as stored; the other
// deliveries read the row back as a delivery text, as a message from the wire is read.
enum class Shape { record, delivery_text };

void show_row(const std::string& id, const common::SpoolRow& row, Shape shape) {
    if (shape == Shape::record) {
        emit_event(id, row.from_id, row.body);
        return;
    }
    const auto [sender, body] = common::split_delivery_text(common::delivery_text(row.from_id, row.body));
    emit_event(id, sender, body);
}

void remember_unmarked(PollState& state, std::int64_t row_id, const Error& error) {
    if (state.shown_unmarked.empty()) {
        warning_line("SPOOL:" + state.params.id + " cannot mark delivered messages (" + error.message +
                     "); they may be shown again after a restart");
    }
    state.shown_unmarked.insert(row_id);
}

// Each row is marked delivered right after its event is out, never before: a crash between the
// two shows that one message again after a restart, and loses none. A row whose mark fails is not
// shown again by this loop; later takes try to mark it. Returns how many events were written.
std::size_t show_taken(PollState& state, const common::SpoolTake& take, Shape shape) {
    std::size_t shown = 0;
    for (const auto& row : take.rows) {
        if (!state.shown_unmarked.contains(row.id)) {
            show_row(state.params.id, row, shape);
            ++shown;
            common::test_point("spool-row-shown");
        }
        if (auto marked = common::mark_taken(take, row.id)) {
            state.shown_unmarked.erase(row.id);
            record_taken(state.params.id, row.from_id, row.body, row.id);
        } else {
            remember_unmarked(state, row.id, marked.error());
        }
    }
    return shown;
}

// The idle marker by the path named at start-up: a delivery sets and clears it without resolving
// the home again.
void mark_idle(const PollState& state) { (void)common::write_empty_file(state.idle_ready); }
void mark_busy(const PollState& state) { common::remove_file_quietly(state.idle_ready); }

bool found_nothing(const common::SpoolTake& take) { return take.rows.empty(); }
bool found_nothing(std::int64_t count) { return count == 0; }

// A take (or count) whose only purpose is finding queued messages runs only when the gate cannot
// vouch that it would find none; a skipped one answers as an empty take would.
template <typename Take>
VYR_IDLE_TURN auto gated_take(PollState& state, common::SpoolEmptiness wanted, Take take) -> decltype(take(Path())) {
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

auto take_of_kind(const std::string& id, common::TakeKind kind) {
    return [&id, kind](const Path& kivery) { return common::begin_take(id, kivery, kind); };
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
    const auto take = common::begin_take(id, common::kivery_dir(), common::TakeKind::records);
    if (!take) {
        // Said once here; the turns go on trying quietly, and messages wait in the file meanwhile.
        warning_line("SPOOL:" + id + " cannot read its spool: " + take.error().message);
        return;
    }
    if (take->rows.empty()) return;
    common::mark_info_busy(state.info);
    mark_busy(state);
    if (take->rows.size() >= 2) {
        status_line(kCheck, "DRAIN:" + std::to_string(take->rows.size()) + " queued messages (senders: " +
                                sender_list(take->rows) + ")");
    }
    show_taken(state, *take, Shape::record);
    if (state.params.once) end_process(0);
}

Next deliver_listener_message(PollState& state, const std::string& wire_text) {
    const std::string& id = state.params.id;
    const auto [sender, body] = common::split_delivery_text(wire_text);
    if (!common::entry_exists(state.idle_ready)) {
        // Only a committed write lets the sender count the message as taken; otherwise it queues
        // the message itself.
        if (auto stored = common::queue_message(id, sender, body, common::kivery_dir())) {
            common::acknowledge_message(*state.listener);
            record_queued_busy(id, sender, body, *stored);
        } else {
            common::refuse_message(*state.listener);
            warning_line("Could not queue a message from " + (sender.empty() ? std::string("(no sender)") : sender) +
                         ": " + stored.error().message + "; its sender keeps it");
        }
        common::note_spool_changed(state.spool_gate);
        if (!state.spool_deadline) state.spool_deadline = MonoClock::now() + state.spool_timeout;
        return Next::Continue;
    }
    const auto queued = gated_take(state, common::SpoolEmptiness::all, take_of_kind(id, common::TakeKind::all));
    mark_busy(state);
    if (queued) show_taken(state, *queued, Shape::delivery_text);
    emit_event(id, sender, body);
    common::acknowledge_message(*state.listener);
    if (state.params.once) {
        common::release_busy(*state.listener);
        record_shown_live(id, sender, body);
        return Next::Return;
    }
    mark_idle(state);
    // After the marker: whoever reads this line knows the agent is idle again.
    record_shown_live(id, sender, body);
    return Next::Continue;
}

namespace {

// Only a loop holding queued messages comes here; not inlined, so the idle turn's pages stay few.
[[gnu::noinline]] Next check_queued_spool(PollState& state) {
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
    if (platform::steady_now() < *state.spool_deadline) return Next::Continue;
    status_line(kCheck, "TIMEOUT:" + id + " (5m spool timeout, delivering)");
    const auto taken = common::begin_take(id, common::kivery_dir(), common::TakeKind::all);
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
    show_taken(state, *taken, Shape::delivery_text);
    return after_delivery(state);
}

}  // namespace

VYR_IDLE_TURN Next check_spool_timeout(PollState& state) {
    return state.spool_deadline ? check_queued_spool(state) : Next::Continue;
}

VYR_IDLE_TURN Next deliver_when_idle(PollState& state) {
    const std::string& id = state.params.id;
    if (!common::entry_exists(state.idle_ready)) return Next::Continue;
    const auto taken = gated_take(state, common::SpoolEmptiness::ready, take_of_kind(id, common::TakeKind::ready));
    if (!taken) return Next::Continue;
    if (taken->rows.empty()) {
        state.spool_deadline.reset();
        return Next::Continue;
    }
    mark_busy(state);
    if (show_taken(state, *taken, Shape::delivery_text) == 0) {
        // Only rows this loop has shown already, still waiting for their mark: no delivery.
        mark_idle(state);
        return Next::Continue;
    }
    return after_delivery(state);
}

}  // namespace vyr::kiv
