// What stalled peers cost a waiting agent: a good frame's latency and the release's time with
// 20 connections that sent 2 of their 4 length bytes, each next to the same work without them.
// Then the same through the real agent program: `kiv stop` until the loop has ended.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/send.h"
#include "platform/sockets.h"
#include "support/agent_home.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The row names in main spell out this number as text, so they have to change with it.
constexpr int kStalled = 20;

// The id must already be registered with a usable address. Each connection stays half-way through
// its length prefix for as long as the returned sockets live, so callers keep the vector until
// their timing is done. The view's explicit length matters: without it the zero bytes would end
// the string at once and nothing would be sent.
std::vector<vyr::platform::Socket> stalled_peers(const std::string& id, int count) {
    const auto address = vyr::platform::parse_socket_address(*vyr::common::lookup_address(id, vyr::common::kivery_dir()));
    std::vector<vyr::platform::Socket> peers;
    for (int i = 0; i < count; ++i) {
        auto socket = vyr::platform::connect_with_timeout(*address, 2s);
        // A failed connect ends the loop, so the result can hold fewer than `count` peers.
        if (!socket) break;
        (void)vyr::platform::write_some(*socket, std::string_view("\0\0", 2), Clock::now() + 2s);
        peers.push_back(std::move(*socket));
    }
    return peers;
}

// Connecting the peers and the first short wait happen before the clock starts, so only the good
// frame is timed. The peers are closed on return, so each run brings its own set to the shared
// listener.
double frame_latency(vyr::common::AgentListener& listener, int stalled) {
    const auto peers = stalled_peers(listener.id, stalled);
    (void)vyr::common::wait_for_message(listener, Clock::now() + 50ms);  // the stalled ones are pending now
    std::optional<std::string> received;
    std::thread receiver([&] {
        const auto until = Clock::now() + 10s;
        while (!received && Clock::now() < until) received = vyr::common::wait_for_message(listener, until);
        if (received) vyr::common::acknowledge_message(listener);
    });
    // Unlike the set-up, the join is inside the timed part, as it marks the moment the receiver
    // has taken and acknowledged the frame. Without a frame the receiver gives up after 10 s.
    const auto start = Clock::now();
    vyr::common::send_to_agent(listener.id, "bench", "good");
    receiver.join();
    return vyr::bench::ms_between(start, Clock::now());
}

// Each run binds a fresh listener because the release under test uses it up. Binding, connecting
// and the short wait stay outside the time.
double release_time(int stalled) {
    auto listener = vyr::common::bind_listener("bench-release", 100ms);
    const auto peers = stalled_peers("bench-release", stalled);
    (void)vyr::common::wait_for_message(*listener, Clock::now() + 50ms);
    const auto start = Clock::now();
    vyr::common::release_quiet(*listener);
    return vyr::bench::ms_between(start, Clock::now());
}

// Returns -1 instead of a time when the agent is not listening within 20 s.
double stop_time(int stalled) {
    vyr::test::AgentHome home;
    auto agent = home.start_poll("bench-stop", {}, {}, 200);
    if (!vyr::test::wait_until_listening("bench-stop", 20000)) return -1;
    const auto peers = stalled_peers("bench-stop", stalled);
    // The time spans the whole `kiv stop` process, its start included, and then the wait for the
    // agent's own exit.
    const auto start = Clock::now();
    (void)vyr::test::run_kiv({"stop", "bench-stop"}, home.options());
    (void)agent->wait_exit(30000);
    return vyr::bench::ms_between(start, Clock::now());
}

// `measure` does its own timing and returns milliseconds, so its set-up never enters the samples.
// Runs follow one another, which lets them reuse the same agent id.
template <typename F>
void row(const std::string& name, int runs, F measure) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(measure());
    vyr::bench::print_spread_row(name, vyr::bench::spread_of(samples));
}

}  // namespace

int main() {
    vyr::test::SandboxHome home;
    vyr::bench::print_spread_header("stalled peers", "ms");
    {
        // Each block destroys its listener before the next bind of the same id, so the stalled
        // case starts with a new one.
        auto listener = vyr::common::bind_listener("bench-frame", 500ms);
        row("good frame, no stalled peers", 30, [&] { return frame_latency(*listener, 0); });
    }
    {
        auto listener = vyr::common::bind_listener("bench-frame", 500ms);
        row("good frame, 20 stalled peers", 30, [&] { return frame_latency(*listener, kStalled); });
    }
    row("release, no stalled peers", 20, [] { return release_time(0); });
    row("release, 20 stalled peers", 20, [] { return release_time(kStalled); });
    // Six times as many peers as the row above, which shows whether the release time grows with
    // their number.
    row("release, 120 stalled peers", 10, [] { return release_time(120); });
    row("kiv stop to exit, no stalled peers", 5, [] { return stop_time(0); });
    row("kiv stop to exit, 20 stalled peers", 5, [] { return stop_time(kStalled); });
}
