// What 48 peers that announce a 16 MiB frame and never send its last byte cost a real agent: its
// resident size while they push (read from /proc on Linux; not shown elsewhere) and the time from
// a good send to its event on the agent's standard output. Run once with peers that give up when
// the agent resets them, and once with peers that connect again, so the pressure lasts.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/send.h"
#include "platform/sockets.h"
#include "support/agent_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAttackers = 48;
constexpr std::size_t kAnnounced = std::size_t{1} << 24;
constexpr int kGoodSends = 20;

// The resident size in KiB of a process, from its status file; none where there is no /proc.
// Under Wine the id is a Windows one, and /proc would answer for some other process.
std::optional<long> resident_kib(std::uint32_t pid, const char* field) {
    if (vyr::test::on_windows()) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return std::nullopt;
}

struct Attacker {
    vyr::platform::Socket socket;
    std::size_t sent = 0;
};

bool connect_attacker(Attacker& attacker, const vyr::platform::SocketAddress& address) {
    auto socket = vyr::platform::connect_with_timeout(address, 2s);
    if (!socket) return false;
    const std::string announced("\x01\x00\x00\x00", 4);
    if (!vyr::platform::write_some(*socket, announced, Clock::now() + 1s)) return false;
    attacker = Attacker{std::move(*socket), 0};
    return true;
}

// Pushes the 48 frames until `stop`; a peer the agent reset connects again when `again` says so.
void attack(const vyr::platform::SocketAddress& address, bool again, const std::atomic<bool>& stop,
            std::atomic<int>& reconnects) {
    std::vector<Attacker> attackers(kAttackers);
    for (auto& attacker : attackers) (void)connect_attacker(attacker, address);
    const std::string chunk(256 * 1024, 'm');
    const auto until = Clock::now() + 120s;
    while (!stop && Clock::now() < until) {
        for (auto& attacker : attackers) {
            if (stop) break;
            const std::size_t left = kAnnounced - 1 - attacker.sent;
            if (left == 0) continue;
            const auto n = vyr::platform::write_some(attacker.socket, std::string_view(chunk).substr(0, std::min(left, chunk.size())),
                                                     Clock::now() + 5ms);
            if (n) {
                attacker.sent += *n;
            } else if (n.error().code != ETIMEDOUT && n.error().code != 10060) {
                attacker.sent = kAnnounced - 1;
                if (again && connect_attacker(attacker, address)) ++reconnects;
            }
        }
    }
}

// Sends that the agent shows, each timed from the send to its event; `between` runs after each.
std::vector<double> good_send_latencies(vyr::test::KivChild& agent, const std::string& label,
                                        const std::function<void()>& between = [] {}) {
    std::vector<double> latencies;
    for (int i = 0; i < kGoodSends; ++i) {
        const std::string body = label + " " + std::to_string(i);
        const auto start = Clock::now();
        const auto outcome = vyr::common::deliver_to_agent("attacked", "bench", body);
        const bool shown = agent.wait_for_out(vyr::test::msg_event("bench", body), 10000);
        latencies.push_back(vyr::bench::ms_between(start, Clock::now()));
        if (outcome != vyr::common::SendOutcome::delivered || !shown) {
            std::fprintf(stderr, "%s: %s\n", body.c_str(), shown ? "queued, not delivered" : "never shown");
        }
        between();
        std::this_thread::sleep_for(100ms);
    }
    return latencies;
}

}  // namespace

int main() {
    vyr::test::AgentHome home;
    auto agent = home.start_poll("attacked", {}, {}, 200);
    if (!vyr::test::wait_until_listening("attacked", 20000)) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    const auto address =
        vyr::platform::parse_socket_address(*vyr::common::lookup_address("attacked", vyr::common::kivery_dir()));
    const auto at_rest = resident_kib(agent->pid(), "VmRSS:");

    const auto quiet = good_send_latencies(*agent, "quiet");
    vyr::bench::print_spread_header("48 peers announcing 16 MiB", "ms");
    vyr::bench::print_spread_row("good send to its event, no attack", vyr::bench::spread_of(quiet));
    for (const bool again : {false, true}) {
        std::atomic<bool> stop{false};
        std::atomic<int> reconnects{0};
        std::thread attack_thread([&] { attack(*address, again, stop, reconnects); });
        std::this_thread::sleep_for(2s);  // the agent's partial frames are at their budget by now
        long most_kib = at_rest.value_or(0);
        const auto attacked = good_send_latencies(*agent, again ? "again" : "once", [&] {
            most_kib = std::max(most_kib, resident_kib(agent->pid(), "VmRSS:").value_or(0));
        });
        stop = true;
        attack_thread.join();
        vyr::bench::print_spread_row(again ? "attacked, reset peers connect again" : "attacked, reset peers give up",
                                     vyr::bench::spread_of(attacked));
        if (at_rest) {
            std::printf("  agent resident size: %.1f MiB at rest, %.1f MiB most seen; %d reconnects\n",
                        *at_rest / 1024.0, most_kib / 1024.0, reconnects.load());
        }
    }
    if (const auto peak = resident_kib(agent->pid(), "VmHWM:")) {
        std::printf("agent resident peak (VmHWM): %.1f MiB\n", *peak / 1024.0);
    } else {
        std::printf("agent resident size: not measured on this system\n");
    }
    agent->kill();
    (void)agent->wait_exit(30000);
}
