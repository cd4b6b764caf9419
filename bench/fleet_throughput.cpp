// Many messages across two nodes: 4 senders on n1 (threads of this program, each sending as
// `kiv send` does, through the fleet outbox) to 4 agents on n2 (`kiv poll` children), 10,000
// messages in all, each sender to each agent in turn. The runs: n1's outbox filled while its
// bridge is stopped, then drained by a bridge started afresh; both bridges running while the
// senders send, each sender keeping its outbox open as one `kiv send` to several ids does; the
// same with the outbox opened for every message, as separate `kiv send` processes do. Each run
// checks every agent's events: none lost, none twice, and each sender's messages to an agent in
// the order sent. A last run, for reference, sends the same load to the same agents from their
// own home. `fleet_throughput drain` (or live, each, local, or a comma-separated list) makes only
// those runs.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/send.h"
#include "fleet/fleet_send.h"
#include "platform/process.h"
#include "support/fleet_node.h"
#include "support/nats_server.h"
#include "support/timed_kiv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSenders = 4;
constexpr int kAgents = 4;
constexpr int kMessages = 10000;

std::string sender_id(int s) { return "A" + std::to_string(s + 1); }
std::string agent_id(int a) { return "B" + std::to_string(a + 1); }

// The same messages sent from kSenders threads in the agents' own home, straight to them: what
// the agents take without a fleet between them.
void send_all_locally(const std::string& tag) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, &tag] {
            for (int n = 0; n < kMessages / kSenders; ++n) {
                vyr::common::send_to_agent(agent_id(n % kAgents), sender_id(s),
                                           tag + " " + sender_id(s) + " " + std::to_string(n));
            }
        });
    }
    for (auto& t : senders) t.join();
}

// What the senders of a run saw: whether every send succeeded, and each send's own time.
struct Sent {
    bool ok = true;
    vyr::bench::Spread ms;
};

// Sends the run's messages from kSenders threads, timing each send.
// With `one_open` each sender keeps one FleetSender, as one `kiv send` to several ids does;
// otherwise every message opens the outbox anew, as a `kiv send` process of its own does.
Sent send_all(const std::string& tag, bool one_open = true) {
    std::atomic<bool> ok{true};
    std::vector<std::vector<double>> times(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s, &tag, &ok, &times, one_open] {
            vyr::fleet::FleetSender kept;
            times[s].reserve(kMessages / kSenders);
            for (int n = 0; n < kMessages / kSenders; ++n) {
                std::string to = agent_id(n % kAgents) + "@n2";
                const std::string body = tag + " " + sender_id(s) + " " + std::to_string(n);
                const auto start = Clock::now();
                // Without one_open, a sender of its own opens and closes the outbox for this message.
                const auto status = one_open ? kept.send(to, sender_id(s), body, true)
                                             : vyr::fleet::FleetSender().send(to, sender_id(s), body, true);
                if (status != 0) ok = false;
                times[s].push_back(vyr::bench::ms_between(start, Clock::now()));
            }
        });
    }
    for (auto& t : senders) t.join();
    std::vector<double> all;
    for (const auto& one : times) all.insert(all.end(), one.begin(), one.end());
    return {ok, vyr::bench::spread_of(std::move(all))};
}

struct Check {
    std::size_t events = 0;
    std::size_t lost = 0;
    std::size_t twice = 0;
    std::size_t out_of_order = 0;
    Clock::time_point last{};
};

// Reads the run's events from the agents: those whose body starts with the tag.
Check check_run(const std::vector<std::unique_ptr<vyr::test::TimedKiv>>& agents, const std::string& tag) {
    Check check;
    std::set<std::string> seen;
    for (int a = 0; a < kAgents; ++a) {
        std::map<std::string, int> last_n;
        for (const auto& line : agents[a]->lines()) {
            const std::string body = vyr::bench::event_content(line.text);
            if (!body.starts_with(tag + " ")) continue;
            ++check.events;
            check.last = std::max(check.last, line.mono);
            if (!seen.insert(agent_id(a) + " " + body).second) ++check.twice;
            const auto space = body.rfind(' ');
            const std::string sender = body.substr(tag.size() + 1, space - tag.size() - 1);
            const int n = std::stoi(body.substr(space + 1));
            if (auto it = last_n.find(sender); it != last_n.end() && it->second >= n) ++check.out_of_order;
            last_n[sender] = n;
        }
    }
    check.lost = kMessages - seen.size();
    return check;
}

std::size_t total_lines(const std::vector<std::unique_ptr<vyr::test::TimedKiv>>& agents) {
    std::size_t lines = 0;
    for (const auto& agent : agents) lines += agent->line_count();
    return lines;
}

// Waits until the agents have printed the run's messages (counted from `lines_before`), or no new
// line came for 60 s, then reads the run's events. Only lines are counted while it waits: reading
// every agent's whole output ten times a second took a share of the two cores from the run it
// measures, more with each run.
Check wait_for_run(const std::vector<std::unique_ptr<vyr::test::TimedKiv>>& agents, const std::string& tag,
                   std::size_t lines_before) {
    std::size_t lines = total_lines(agents);
    auto progress = Clock::now();
    while (lines < lines_before + kMessages && Clock::now() - progress < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = total_lines(agents);
        if (now != lines) progress = Clock::now();
        lines = now;
    }
    return check_run(agents, tag);
}

// The receiving bridge hands messages over on threads that end with each batch.
double cpu_of(std::uint32_t pid) { return vyr::platform::process_cpu_seconds_with_ended_threads(pid).value_or(0); }

// CPU seconds of each part of the fleet, to read a run's costs from.
struct CpuSplit {
    double server = 0, bridge1 = 0, bridge2 = 0, agents = 0, self = 0;
};

CpuSplit cpu_now(const vyr::test::NatsServer& server, vyr::test::FleetNode& n1, vyr::test::FleetNode& n2,
                 const std::vector<std::unique_ptr<vyr::test::TimedKiv>>& agents) {
    CpuSplit c;
    c.server = cpu_of(server.pid());
    c.bridge1 = cpu_of(n1.bridge().pid());
    c.bridge2 = cpu_of(n2.bridge().pid());
    for (const auto& agent : agents) c.agents += cpu_of(agent->pid());
    // The process's own clock: the scheduler's account per thread leaves out threads that have
    // ended, and the senders' threads have ended when a run is read.
    c.self = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    return c;
}

void print_cpu(const char* name, const CpuSplit& from, const CpuSplit& to, std::size_t events) {
    const double agents = to.agents - from.agents;
    std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %10.2f %10.3f\n", name, to.server - from.server,
                to.bridge1 - from.bridge1, to.bridge2 - from.bridge2, agents, to.self - from.self,
                events ? agents * 1000 / static_cast<double>(events) : 0.0);
}

void print_run(const char* name, double sending_s, double total_s, const Check& check) {
    std::printf("%-34s %10.2f %10.2f %12.0f %8zu %8zu %8zu\n", name, sending_s, total_s, kMessages / total_s,
                check.lost, check.twice, check.out_of_order);
}

bool sound(const Check& check) { return check.lost == 0 && check.twice == 0 && check.out_of_order == 0; }

// One run's figures, printed together at the end.
struct Result {
    const char* name;
    double sending_s, total_s;
    Check check;
    CpuSplit cpu_start, cpu_end;
    std::optional<vyr::bench::Spread> send_ms;  // one fleet send, for runs that send through the fleet
};

// The runs to make, from the first argument (a comma-separated list of drain, live, each and
// local; default all four): one run alone is what a profiler is attached to.
struct Runs {
    bool drain = true, live = true, each = true, local = true;
};

Runs runs_named(int argc, char** argv) {
    if (argc < 2) return {};
    const std::string named = std::string(",") + argv[1] + ",";
    return {named.contains(",drain,"), named.contains(",live,"), named.contains(",each,"), named.contains(",local,")};
}

}  // namespace

int main(int argc, char** argv) {
    const Runs runs = runs_named(argc, argv);
    vyr::test::NatsServer server;
    vyr::test::FleetNode n2("n2", server);
    // Built last, so this program's own home (where its senders send from) is n1's.
    vyr::test::FleetNode n1("n1", server);
    n1.start_bridge();
    n2.start_bridge();
    std::vector<std::unique_ptr<vyr::test::TimedKiv>> agents;
    for (int a = 0; a < kAgents; ++a) {
        agents.push_back(std::make_unique<vyr::test::TimedKiv>(vyr::test::poll_args(agent_id(a), 500), n2.options()));
    }
    for (int a = 0; a < kAgents; ++a) {
        if (!vyr::test::wait_for_roster(n1, agent_id(a), "n2", 60000, true)) {
            std::printf("%s did not show as listening on n2\n", agent_id(a).c_str());
            return 1;
        }
    }
    std::printf("%d messages from %d senders on n1 to %d agents on n2\n\n", kMessages, kSenders, kAgents);
    std::fflush(stdout);
    std::vector<Result> results;
    bool ok = true;
    std::optional<double> drained_per_second;

    if (runs.drain) {
        // n1's outbox filled while its bridge is stopped, then drained. First, on the fresh server:
        // after another 10,000 messages through the stream the server was seen to spend about
        // twice the CPU on each message, which would charge this figure for the run before it.
        if (vyr::test::run_kiv({"bridge", "--stop"}, n1.options()).status != 0 || !n1.wait_bridge_exit(30000)) {
            std::printf("n1's bridge did not stop\n");
            return 1;
        }
        const std::size_t lines_before = total_lines(agents);
        const auto fill_start = Clock::now();
        const Sent sent = send_all("drain");
        const double filling = vyr::bench::ms_between(fill_start, Clock::now()) / 1000;
        const auto start = Clock::now();
        n1.start_bridge();
        const CpuSplit cpu_start = cpu_now(server, n1, n2, agents);
        const Check drain = wait_for_run(agents, "drain", lines_before);
        const double total = vyr::bench::ms_between(start, drain.last) / 1000;
        results.push_back({"outbox drained by a new bridge", filling, total, drain, cpu_start,
                           cpu_now(server, n1, n2, agents), sent.ms});
        ok = ok && sent.ok && sound(drain);
        if (!sound(drain)) std::printf("bridges:\n%s%s\n", n1.bridge().err().c_str(), n2.bridge().err().c_str());
        drained_per_second = sound(drain) ? kMessages / total : 0;
    }

    std::optional<double> live_per_second;
    // Both bridges run while the senders send.
    const auto send_live = [&](const char* name, const std::string& tag, bool one_open) {
        const CpuSplit cpu_start = cpu_now(server, n1, n2, agents);
        const std::size_t lines_before = total_lines(agents);
        const auto start = Clock::now();
        const Sent sent = send_all(tag, one_open);
        const double sending = vyr::bench::ms_between(start, Clock::now()) / 1000;
        const Check live = wait_for_run(agents, tag, lines_before);
        const double total = vyr::bench::ms_between(start, live.last) / 1000;
        results.push_back({name, sending, total, live, cpu_start, cpu_now(server, n1, n2, agents), sent.ms});
        ok = ok && sent.ok && sound(live);
        return sound(live) ? kMessages / total : 0;
    };
    if (runs.live) live_per_second = send_live("bridges running while sending", "live", true);
    if (runs.each) send_live("the same, outbox opened per message", "each", false);

    if (runs.local) {
        // For reference, the same load sent in n2's own home: this program's home becomes n2's.
        const CpuSplit cpu_start = cpu_now(server, n1, n2, agents);
        const std::size_t lines_before = total_lines(agents);
        const auto start = Clock::now();
        ::setenv("VYR_HOME", n2.home().home().string().c_str(), 1);
        send_all_locally("local");
        const Check local = wait_for_run(agents, "local", lines_before);
        const double total = vyr::bench::ms_between(start, local.last) / 1000;
        results.push_back({"reference: sent in n2's home", total, total, local, cpu_start,
                           cpu_now(server, n1, n2, agents), std::nullopt});
    }

    std::printf("%-34s %10s %10s %12s %8s %8s %8s\n", "run", "sending s", "total s", "messages/s", "lost", "twice",
                "order");
    for (const auto& r : results) print_run(r.name, r.sending_s, r.total_s, r.check);
    std::printf("\n%-34s %10s %10s %10s %10s %10s %10s\n", "run (CPU s)", "server", "bridge n1", "bridge n2",
                "4 agents", "senders", "agents/ev");
    for (const auto& r : results) print_cpu(r.name, r.cpu_start, r.cpu_end, r.check.events);
    std::printf("\n");
    vyr::bench::print_spread_header("one fleet send, 4 threads", "ms");
    for (const auto& r : results) {
        if (r.send_ms) vyr::bench::print_spread_row(r.name, *r.send_ms);
    }
    std::printf("\n(sending s: the senders' own time to commit to the outbox; total s: from the first send, or the\n"
                "bridge's start, to the last event; the drained run's messages/s counts the bridge alone;\n"
                "agents/ev: the agents' CPU ms per event)\n\n");
    if (drained_per_second) {
        vyr::bench::minimum_line("10,000 messages n1 -> n2, none lost or twice (messages/s)", *drained_per_second,
                                 "msg/s", 2000);
    }
    if (live_per_second) {
        vyr::bench::minimum_line("the same with both bridges running while 4 senders send (messages/s)",
                                 *live_per_second, "msg/s", 2000);
    }
    return ok ? 0 : 1;
}
