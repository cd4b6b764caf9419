// Four sender processes queue 500 messages each, all at once, into the spool of one agent that
// has no listener; then one take must hand out exactly the 2,000 messages, each once.
// The program starts itself again as each sender ("--sender N").
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/worker_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kEach = 500;
const std::string kRecipient = "sink";

// Senders and the final check both build bodies here, so the two sides agree. Each pair gives a
// different text: the dash keeps sender 1, message 23 ("s1-23") apart from sender 12, message 3
// ("s12-3").
std::string body_of(int sender, int i) { return "s" + std::to_string(sender) + "-" + std::to_string(i); }

// Parent and senders must resolve the same home root, or the senders would wait for a file that
// never appears.
vyr::common::Path go_file() { return vyr::common::home_root() / "go"; }

// One sender: waits for the go file so that all four start together, then sends its share.
int run_sender(int sender) {
    // A sender that sees no go file within 60 s exits with 3, which the parent counts as a failed
    // sender.
    if (!vyr::test::wait_for_start_signal(vyr::platform::path_to_utf8(go_file()), 60s)) return 3;
    const auto start = Clock::now();
    const std::string me = "sender-" + std::to_string(sender);
    for (int i = 0; i < kEach; ++i) vyr::common::send_to_agent(kRecipient, me, body_of(sender, i));
    // This one number is the sender's whole standard output; the parent reads it back as text for
    // the per-sender line.
    std::printf("%.1f\n", vyr::bench::ms_between(start, Clock::now()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The sender role is settled before a home is built, since a sender works in the home its
    // parent passes through the options.
    if (argc == 3 && std::strcmp(argv[1], "--sender") == 0) return run_sender(std::atoi(argv[2]));

    vyr::test::AgentHome home;
    const auto self = vyr::platform::current_executable();
    if (!self) return 1;
    std::vector<std::unique_ptr<vyr::test::KivChild>> senders;
    for (int s = 0; s < kSenders; ++s) {
        vyr::test::KivOptions options = home.options();
        options.program = *self;
        senders.push_back(std::make_unique<vyr::test::KivChild>(
            std::vector<std::string>{"--sender", std::to_string(s)}, options));
    }
    std::this_thread::sleep_for(500ms);  // every sender is up and watching for the go file
    // The clock starts before the go file is written, so the wall time also covers the senders
    // noticing it and, at the other end, their exits.
    const auto start = Clock::now();
    if (!vyr::platform::write_file(go_file(), "")) return 1;
    bool senders_ok = true;
    std::vector<std::string> per_sender;
    for (auto& sender : senders) {
        // The senders are awaited in turn, but the total ends only when the last has gone. A
        // failed one does not stop the run; it only turns the exit code to 1.
        const auto status = sender->wait_exit(300000);
        senders_ok = senders_ok && status == 0;
        auto text = sender->out();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        per_sender.push_back(text);
    }
    const double all_ms = vyr::bench::ms_between(start, Clock::now());

    const auto take_start = Clock::now();
    // All senders have been waited for by now, so this take measures reading a full spool without
    // competing writers.
    const auto taken = vyr::common::take_all_messages(kRecipient, vyr::common::kivery_dir());
    const double take_ms = vyr::bench::ms_between(take_start, Clock::now());
    std::set<std::string> expected;
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kEach; ++i) {
            expected.insert(vyr::common::delivery_text("sender-" + std::to_string(s), body_of(s, i)));
        }
    }
    const std::size_t count = taken ? taken->size() : 0;
    // Both tests are needed. With one message handed out twice and none lost, the set still
    // matches but the count is 2,001; with one doubled and another lost, the count is 2,000 but
    // the set has only 1,999.
    const bool exact =
        taken && count == expected.size() && std::set<std::string>(taken->begin(), taken->end()) == expected;

    std::printf("spool contention: %d sender processes x %d messages into one spool, no listener\n\n", kSenders, kEach);
    std::printf("%-10s %-10s %12s %14s %14s %10s %8s\n", "senders", "messages", "wall (ms)", "messages/s",
                "take (ms)", "taken", "check");
    // The rate divides by seconds: 2,000 messages in 4,000 ms give 500 a second.
    std::printf("%-10d %-10d %12.1f %14.1f %14.1f %10zu %8s\n", kSenders, kSenders * kEach, all_ms,
                kSenders * kEach / (all_ms / 1000), take_ms, count, exact ? "exact" : "FAILED");
    std::printf("\nper sender (ms from go to its last send):");
    for (const auto& text : per_sender) std::printf(" %s", text.c_str());
    std::printf("\n");
    return senders_ok && exact ? 0 : 1;
}
