// The floors in one table, each beside the library call that does the same work, on the same
// files: an empty stat, open-statement-close against SQLite, a loopback hop, the idle turn.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/registry.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/spool_gate.h"
#include "floors.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vyr::common::Path;
constexpr int kRuns = 400;

void row(const char* figure, double value, const char* floor_name, double floor) {
    std::printf("%-44s %9.1f   %-34s %9.1f %7.1fx\n", figure, value, floor_name, floor, value / floor);
}

// The listener's side of a send, on a thread of its own: the sender waits until the listener has
// taken its frame and closed, so both sides cannot share one thread.
class Receiver {
public:
    explicit Receiver(vyr::common::AgentListener& listener) : thread_([this, &listener] { receive(listener); }) {}
    ~Receiver() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        thread_.join();
    }

    int received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // True once more than `before` messages have arrived, false after the time-out.
    bool wait_beyond(int before, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return received_ > before; });
    }

private:
    void receive(vyr::common::AgentListener& listener) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            if (!vyr::common::wait_for_message(listener, std::chrono::steady_clock::now() + 50ms)) continue;
            vyr::common::acknowledge_message(listener);
            std::lock_guard lock(mutex_);
            ++received_;
            arrived_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    int received_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int main() {
    vyr::test::SandboxHome home;
    const Path kivery = vyr::common::kivery_dir();
    // A spool and a registry as the library leaves them, one queued-and-taken message in each.
    (void)vyr::common::spool_message("floor", "x", "seed", kivery);
    (void)vyr::common::take_ready_messages("floor", kivery);
    (void)vyr::common::register_agent("floor", "127.0.0.1:1", kivery);
    const Path spool = vyr::common::spool_file("floor", kivery);
    const Path registry = kivery / ".registry";
    const Path missing = kivery / "floor" / "no-such-file";

    const char* ready_take = "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
    const char* insert =
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('x', 'hello', 0, 0, 0)";
    const char* lookup = "SELECT address FROM agents WHERE id = 'floor'";

    const double stat_us = vyr::bench::median_us(kRuns * 10, [&] { return vyr::platform::file_stamp(spool).has_value(); });
    const double read_floor = vyr::bench::sqlite_floor_us(spool, ready_take, kRuns);
    const double insert_floor = vyr::bench::sqlite_floor_us(spool, insert, kRuns);
    const double lookup_floor = vyr::bench::sqlite_floor_us(registry, lookup, kRuns);
    (void)vyr::common::take_ready_messages("floor", kivery);  // the floor's inserts are not part of what follows
    const double hop_floor = vyr::bench::loopback_floor_us(kRuns);
    const double turn_floor =
        vyr::bench::idle_turn_floor_cpu_us({missing, missing, missing, missing, spool, spool, spool}, 1000);

    const auto spool_files = vyr::common::spool_files("floor", kivery);
    const double look = vyr::bench::median_us(kRuns * 10, [&] { return vyr::common::look_at_spool(spool_files).database.has_value(); });
    const double take = vyr::bench::median_us(kRuns, [&] { return vyr::common::take_ready_messages("floor", kivery).has_value(); });
    const double count = vyr::bench::median_us(kRuns, [&] { return vyr::common::count_ready_messages("floor", kivery).has_value(); });
    const double queue =
        vyr::bench::median_us(kRuns, [&] { return vyr::common::spool_message("floor", "x", "hello", kivery).has_value(); });
    const double address = vyr::bench::median_us(kRuns, [&] { return vyr::common::lookup_address("floor", kivery).has_value(); });

    // send_to_agent to a listener of this process: registry lookup, connect, frame, accept, read.
    auto listener = vyr::common::bind_listener("hop", 500ms);
    if (!listener) {
        std::printf("no listener: %s\n", listener.error().c_str());
        return 1;
    }
    int lost = 0;
    double send = 0;
    {
        Receiver receiver(*listener);
        send = vyr::bench::median_us(kRuns, [&] {
            const int before = receiver.received();
            vyr::common::send_to_agent("hop", "floor", std::string(100, 'x'));
            return receiver.wait_beyond(before, 5s);
        }, &lost);
    }

    std::printf("floors and the library beside them, median of %d calls each (us)\n\n", kRuns);
    std::printf("%-44s %9s   %-34s %9s %8s\n", "library call", "us", "floor", "us", "ratio");
    row("look_at_spool (spool.db and -wal)", look, "one stat", stat_us);
    row("take_ready_messages, empty spool", take, "open-select-close", read_floor);
    row("count_ready_messages", count, "open-select-close", read_floor);
    row("spool_message", queue, "open-insert-close", insert_floor);
    row("lookup_address", address, "open-select-close (registry)", lookup_floor);
    row("send_to_agent -> wait_for_message, 100 B", send, "loopback hop + registry select", hop_floor + lookup_floor);
    std::printf("\nfloor of an idle turn (1 + 6 stats, a 1 ms poll): %.1f us CPU per turn\n", turn_floor);
    std::printf("loopback hop alone (connect, frame, accept, read): %.1f us\n", hop_floor);
    if (lost) std::printf("LOST messages: %d\n", lost);
    return lost == 0 ? 0 : 1;
}
