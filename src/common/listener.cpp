#include "common/listener.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <utility>

#include "platform/idle_turn.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_point.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/wake.h"
#include "platform/clocks.h"
#include "platform/env.h"

namespace vyr::common {
namespace {

using Clock = std::chrono::steady_clock;

// Enough to empty a burst of connections in one round without letting a flood starve the loop.
constexpr int kAcceptsPerRound = 64;

// Payloads are read in pieces of this size at most, and a few pieces per connection and round, so
// one large frame cannot hold the others up.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr int kPiecesPerRound = 4;
constexpr int kAllPieces = INT_MAX;

void trace_refusal(std::string_view why) {
    if (!trace_enabled()) return;
    const std::string line = "[PEER] connection closed unread: " + std::string(why) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Takes the connections waiting in the backlog: at most `limit`, and none after `until`.
// Every accepted connection resets on close until its frame is acknowledged: a process that dies
// holding it must not tell the sender that the message was taken.
std::vector<platform::Socket> accept_batch(const platform::Socket& listening, int limit, Clock::time_point until) {
    std::vector<platform::Socket> accepted;
    while (static_cast<int>(accepted.size()) < limit && Clock::now() < until) {
        auto connection = platform::accept_connection(listening);
        if (!connection) break;
        platform::reset_on_close(*connection);
        accepted.push_back(std::move(*connection));
    }
    return accepted;
}

// Asks the system in one go who holds the other ends; what each peer may do. Those that may do
// nothing are closed unread.
std::vector<Admission> admit(std::vector<platform::Socket*> connections) {
    std::vector<const platform::Socket*> ends(connections.begin(), connections.end());
    const auto users = platform::peer_users(ends);
    const bool strict = strict_peers_setting(platform::env_text("VYR_STRICT_PEERS"));
    std::vector<Admission> admissions;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        admissions.push_back(peer_admission(users[i], strict));
        if (admissions.back() != Admission::refused) continue;
        trace_refusal("the peer runs as another user");
        platform::close_with_reset(*connections[i]);
    }
    return admissions;
}

struct AdmittedPeer {
    platform::Socket socket;
    bool knock_only;
};

std::vector<AdmittedPeer> accept_admitted(const platform::Socket& listening, int limit, Clock::time_point until) {
    auto accepted = accept_batch(listening, limit, until);
    std::vector<platform::Socket*> connections;
    for (auto& connection : accepted) connections.push_back(&connection);
    const auto admissions = admit(connections);
    std::vector<AdmittedPeer> kept;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (admissions[i] != Admission::refused) {
            kept.push_back({std::move(accepted[i]), admissions[i] == Admission::knocks});
        }
    }
    return kept;
}

// empty: the peer closed without sending a byte, or knocked with the token, which only asks the
// loop to look around at once.
enum class Progress { waiting, whole, failed, empty };

// A knock with the token ends in order: its waker waits for that close. A peer that may only
// knock and says anything else is refused.
Progress judge_frame(const AgentListener& listener, PendingPeer& peer, std::string_view text) {
    if (!listener.wake_token.empty() && text == wake_text(listener.wake_token)) {
        platform::close_in_order(peer.socket);
        return Progress::empty;
    }
    if (!peer.knock_only) return Progress::whole;
    trace_refusal("the peer's user cannot be told, VYR_STRICT_PEERS is set, and it did not knock with the token");
    return Progress::failed;
}

// Room for the next piece, never past what the frame announced: the buffer grows with the bytes
// that came, so a peer that announces a large frame and stalls holds only what it sent.
void make_room_for_piece(std::string& received, std::size_t wanted) {
    const std::size_t needed = std::min(wanted, received.size() + kReadPiece);
    if (received.capacity() >= needed) return;
    received.reserve(std::min(wanted, std::max(needed, received.capacity() * 2)));
}

// Takes what has arrived on the connection, at most `pieces` reads, without waiting for more.
Progress read_arrived_bytes(const AgentListener& listener, PendingPeer& peer, std::string& text, int pieces) {
    for (int piece = 0;; ++piece) {
        if (auto frame = decode_frame(peer.received)) {
            if (!*frame) return Progress::failed;
            text = std::move(**frame);
            return judge_frame(listener, peer, text);
        }
        if (piece == pieces) return Progress::waiting;
        const std::size_t wanted = frame_bytes_wanted(peer.received);
        make_room_for_piece(peer.received, wanted);
        const std::size_t had = peer.received.size();
        peer.received.resize(had + std::min(wanted - had, kReadPiece));
        const auto got = platform::read_arrived(peer.socket, std::span(peer.received).subspan(had));
        peer.received.resize(had + (got ? got->value_or(0) : 0));
        if (got && *got && **got == 0 && had == 0) return peer.knock_only ? Progress::failed : Progress::empty;
        if (!got || (*got && **got == 0)) return Progress::failed;
        if (!*got) return Progress::waiting;
    }
}

// A finished connection leaves the pending set: a whole frame joins the arrived ones with its
// connection; anything else is reset, which tells our own sender to queue the message itself.
[[gnu::noinline]] Progress settle(AgentListener& listener, PendingPeer& peer, int pieces = kPiecesPerRound) {
    std::string text;
    const Progress progress = read_arrived_bytes(listener, peer, text, pieces);
    switch (progress) {
        case Progress::waiting: break;
        case Progress::whole: listener.arrived.push_back(ArrivedFrame{std::move(peer.socket), std::move(text)}); break;
        case Progress::failed:
        case Progress::empty: platform::close_with_reset(peer.socket); break;
    }
    return progress;
}

bool settled(Progress progress) { return progress != Progress::waiting; }

// Partly read frames share one budget; the largest goes first, as the one most likely sent to
// exhaust it, and its sender (if it is ours) queues the message itself.
VYR_IDLE_TURN void keep_within_budget(AgentListener& listener) {
    std::size_t total = 0;
    for (const auto& peer : listener.pending) total += peer.received.capacity();
    while (total > kPendingBytesBudget && !listener.pending.empty()) {
        const auto largest = std::ranges::max_element(
            listener.pending, {}, [](const PendingPeer& peer) { return peer.received.capacity(); });
        total -= largest->received.capacity();
        platform::close_with_reset(largest->socket);
        listener.pending.erase(largest);
    }
}

VYR_IDLE_TURN void drop_expired(AgentListener& listener, Clock::time_point now) {
    std::erase_if(listener.pending, [now](PendingPeer& peer) {
        if (peer.expires > now) return false;
        platform::close_with_reset(peer.socket);
        return true;
    });
}

// The oldest connection is the one closest to its limit, and the most likely to be stalled.
void make_room(AgentListener& listener) {
    if (listener.pending.size() < kMaxPendingPeers) return;
    const auto oldest = std::ranges::min_element(listener.pending, {}, &PendingPeer::expires);
    platform::close_with_reset(oldest->socket);
    listener.pending.erase(oldest);
}

// True when an admitted peer closed without sending anything. Not inlined, as settle: only
// traffic comes here, and the idle turn's poll round stays small.
[[gnu::noinline]] bool accept_waiting(AgentListener& listener) {
    bool woken = false;
    for (auto& admitted : accept_admitted(listener.socket, kAcceptsPerRound, Clock::time_point::max())) {
        PendingPeer peer{std::move(admitted.socket), {}, Clock::now() + kFrameReadLimit, admitted.knock_only};
        const Progress progress = settle(listener, peer);
        woken = woken || progress == Progress::empty;
        if (settled(progress)) continue;
        make_room(listener);
        listener.pending.push_back(std::move(peer));
    }
    return woken;
}

// One poll of the listening socket and every pending connection, from `now` until `wake` at the
// latest. True when an admitted peer closed without sending anything.
VYR_IDLE_TURN bool serve_round(AgentListener& listener, Clock::time_point now, Clock::time_point wake) {
    // An idle turn polls the listening socket alone: no allocation for it.
    const std::size_t count = listener.pending.size() + 1;
    std::array<platform::PollEntry, 8> on_stack{};
    std::vector<platform::PollEntry> on_heap(count > on_stack.size() ? count : 0);
    const std::span<platform::PollEntry> entries(on_heap.empty() ? on_stack.data() : on_heap.data(), count);
    entries[0] = {&listener.socket};
    for (std::size_t i = 1; i < count; ++i) entries[i] = {&listener.pending[i - 1].socket};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    if (!platform::poll_sockets(entries, timeout)) return false;
    bool woken = false;
    for (std::size_t i = entries.size() - 1; i >= 1; --i) {
        if (!entries[i].ready) continue;
        const Progress progress = settle(listener, listener.pending[i - 1]);
        woken = woken || progress == Progress::empty;
        if (settled(progress)) listener.pending.erase(listener.pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
    if (entries[0].ready) woken = accept_waiting(listener) || woken;
    keep_within_budget(listener);
    return woken;
}

// A sender that gave up (its time ran out) has reset its connection and queued the message itself;
// its frame, though read whole, must not be shown as well.
bool sender_gave_up(ArrivedFrame& frame) {
    if (!platform::peer_reset(frame.socket)) return false;
    trace_refusal("the sender gave up and queued the message itself");
    platform::close_with_reset(frame.socket);
    return true;
}

// The next frame whose sender still waits; its connection is held until the caller has shown or
// stored the message.
VYR_IDLE_TURN std::optional<std::string> hand_out(AgentListener& listener) {
    while (!listener.arrived.empty()) {
        ArrivedFrame frame = std::move(listener.arrived.front());
        listener.arrived.pop_front();
        if (sender_gave_up(frame)) continue;
        listener.held = std::move(frame.socket);
        test_point("listener-frame-handed-out");
        return std::move(frame.text);
    }
    return std::nullopt;
}

// Whole frames go to the spool while the budget lasts; the rest are reset. Only a committed write
// closes a connection in order.
void spool_arrived(AgentListener& listener, Clock::time_point budget_end) {
    while (!listener.arrived.empty()) {
        ArrivedFrame frame = std::move(listener.arrived.front());
        listener.arrived.pop_front();
        if (sender_gave_up(frame)) continue;
        const auto [sender, body] = split_delivery_text(frame.text);
        if (Clock::now() < budget_end && spool_message(listener.id, sender, body, listener.kivery)) {
            test_point("listener-release-frame-spooled");
            platform::close_in_order(frame.socket);
        } else {
            platform::close_with_reset(frame.socket);
        }
    }
}

// Senders that connected before the registry row went away have already written their frames;
// those that have arrived whole go to the agent's own spool. Whatever is left when the budget is
// spent is reset, and our own senders then queue their messages themselves.
void save_arrived(AgentListener& listener) {
    const auto budget_end = Clock::now() + kReleaseBudget;
    for (auto& peer : listener.pending) {
        if (!settled(settle(listener, peer, kAllPieces))) platform::close_with_reset(peer.socket);
    }
    listener.pending.clear();
    spool_arrived(listener, budget_end);
    if (!listener.socket.is_open()) return;
    // Only connections whose frame has arrived whole need their peer placed: stalled ones cost
    // no look at the connection table, which is slow under Wine.
    std::vector<PendingPeer> whole;
    for (auto& connection : accept_batch(listener.socket, kListenBacklog, budget_end)) {
        PendingPeer peer{std::move(connection), {}, budget_end};
        std::string text;
        const Progress progress = read_arrived_bytes(listener, peer, text, kAllPieces);
        if (progress == Progress::empty) continue;  // a knock: nothing to keep
        if (progress != Progress::whole) {
            platform::close_with_reset(peer.socket);
            continue;
        }
        peer.received = std::move(text);
        whole.push_back(std::move(peer));
    }
    std::vector<platform::Socket*> connections;
    for (auto& peer : whole) connections.push_back(&peer.socket);
    const auto admissions = admit(connections);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (admissions[i] == Admission::speaks) {
            listener.arrived.push_back(ArrivedFrame{std::move(whole[i].socket), std::move(whole[i].received)});
        } else if (admissions[i] == Admission::knocks) {
            platform::close_with_reset(whole[i].socket);
        }
    }
    spool_arrived(listener, budget_end);
}

void release(AgentListener& listener, bool mark_busy) {
    platform::close_with_reset(listener.held);
    (void)unregister_agent(listener.id, listener.kivery);
    save_arrived(listener);
    // Closed now rather than at destruction: a late sender is then refused and falls back to the
    // spool instead of landing in a backlog nobody reads.
    platform::close_socket(listener.socket);
    if (mark_busy) mark_info_busy(listener.info_path);
    listener.released = true;
}

void end_of_life(AgentListener& listener) noexcept {
    try {
        if (!listener.released) release(listener, true);
    } catch (...) {
        // A destructor cannot pass a fatal stop on; the release is best effort here.
    }
    // Every connection still open was set to reset on close: its sender queues the message.
    platform::close_with_reset(listener.held);
    listener.pending.clear();
    listener.arrived.clear();
    platform::close_socket(listener.socket);
}

}  // namespace

AgentListener::AgentListener(AgentListener&& other) noexcept
    : id(std::move(other.id)),
      kivery(std::move(other.kivery)),
      info_path(std::move(other.info_path)),
      poll_interval_ms(other.poll_interval_ms),
      socket(std::move(other.socket)),
      released(other.released),
      pending(std::move(other.pending)),
      arrived(std::move(other.arrived)),
      held(std::move(other.held)),
      wake_token(std::move(other.wake_token)) {
    other.released = true;
}

AgentListener& AgentListener::operator=(AgentListener&& other) noexcept {
    if (this != &other) {
        end_of_life(*this);
        id = std::move(other.id);
        kivery = std::move(other.kivery);
        info_path = std::move(other.info_path);
        poll_interval_ms = other.poll_interval_ms;
        socket = std::move(other.socket);
        released = other.released;
        pending = std::move(other.pending);
        arrived = std::move(other.arrived);
        held = std::move(other.held);
        wake_token = std::move(other.wake_token);
        other.released = true;
    }
    return *this;
}

AgentListener::~AgentListener() { end_of_life(*this); }

std::uint32_t slice_limit_ms(std::chrono::milliseconds poll_interval) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(poll_interval.count(), 0, UINT32_MAX));
}

std::expected<AgentListener, std::string> bind_listener(std::string_view id, std::chrono::milliseconds poll_interval) {
    AgentListener listener;
    listener.id = std::string(id);
    listener.kivery = kivery_dir();
    listener.info_path = info_json_path(id);

    auto socket = platform::listen_loopback(kListenBacklog);
    if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error().message);
    listener.socket = std::move(*socket);

    const auto port = platform::local_port(listener.socket);
    if (!port) return std::unexpected("Failed to get local address: " + port.error().message);

    // Published before the address: whoever finds the address can knock with the token. A token
    // that cannot be written still serves the interrupt handler's knock, from memory.
    listener.wake_token = new_wake_token();
    (void)publish_wake_token(listener.info_path.parent_path(), listener.wake_token);

    const std::string address = "127.0.0.1:" + std::to_string(*port);
    if (auto registered = register_agent(id, address, listener.kivery); !registered) {
        return std::unexpected("Failed to register address: " + registered.error().message);
    }
    listener.poll_interval_ms = slice_limit_ms(poll_interval);
    listener.released = false;
    return listener;
}

VYR_IDLE_TURN std::optional<std::string> wait_for_message(AgentListener& listener, std::chrono::steady_clock::time_point deadline) {
    refuse_message(listener);
    if (auto text = hand_out(listener)) return text;
    if (!listener.socket.is_open()) return std::nullopt;
    const auto now = platform::steady_now();
    const std::int64_t remaining =
        deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    const std::int64_t timeout =
        std::max<std::int64_t>(0, std::min<std::int64_t>({remaining, INT_MAX, listener.poll_interval_ms}));
    const auto slice_end = now + std::chrono::milliseconds(timeout);
    // One clock read a round: the time read after a round's poll serves its end check and the next
    // round's expiries and time-out; the first round uses the time just read.
    auto round_start = now;
    for (;;) {
        drop_expired(listener, round_start);
        auto wake = slice_end;
        for (const auto& peer : listener.pending) wake = std::min(wake, peer.expires);
        const bool woken = serve_round(listener, round_start, wake);
        if (auto text = hand_out(listener)) return text;
        round_start = platform::steady_now();
        if (woken || round_start >= slice_end) return std::nullopt;
    }
}

void acknowledge_message(AgentListener& listener) {
    if (!listener.held.is_open()) return;
    test_point("listener-acknowledging");
    platform::close_in_order(listener.held);
}

VYR_IDLE_TURN void refuse_message(AgentListener& listener) { platform::close_with_reset(listener.held); }

bool strict_peers_setting(const std::optional<std::string>& value) { return value && !value->empty() && *value != "0"; }

Admission peer_admission(platform::PeerUser user, bool strict) {
    switch (user) {
        case platform::PeerUser::same: return Admission::speaks;
        case platform::PeerUser::other: return Admission::refused;
        case platform::PeerUser::unknown: return strict ? Admission::knocks : Admission::speaks;
    }
    return Admission::refused;
}

void release_busy(AgentListener& listener) { release(listener, true); }

void release_quiet(AgentListener& listener) { release(listener, false); }

}  // namespace vyr::common
