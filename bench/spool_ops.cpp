// What each store operation costs with its full open (folder test, open, two pragmas, table
// statements), and how four threads queueing into one new spool fare while its owner takes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using vyr::common::Path;

// A failed operation is counted, but its time stays among the samples. `runs` must be at least 1,
// because the median and maximum are read straight from the sorted list.
void measure(const char* name, int runs, const std::function<bool()>& operation) {
    std::vector<double> samples;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!operation()) ++failures;
        samples.push_back(vyr::bench::ms_between(start, Clock::now()));
    }
    // Sorting puts the median at index size / 2, the upper of the two middle values for an even
    // count (index 100 of 200), and the maximum last. With a single run both are the same sample.
    std::sort(samples.begin(), samples.end());
    std::printf("%-40s runs %4d  median %8.3f ms  max %8.3f ms  failures %d\n", name, runs,
                samples[samples.size() / 2], samples.back(), failures);
}

void concurrent_writers(const Path& kivery) {
    constexpr int kWriters = 4;
    constexpr int kEach = 100;
    std::atomic<int> failures{0};
    // Writers spin on this flag so that they begin together and thread creation stays outside the
    // measured time.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // `w` is captured by value because the loop changes it while the threads run. The other
        // captures are references to locals that outlive the threads, which are joined before the
        // function returns.
        writers.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                if (!vyr::common::spool_message("race", "w" + std::to_string(w), std::to_string(i), kivery)) ++failures;
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    std::size_t taken = 0;
    int takes = 0;
    // The goal shrinks as writes fail: with 3 failures the loop ends at 397 messages instead of
    // 400. The 60 s limit ends it if messages never turn up. `takes` also counts calls that
    // brought nothing.
    while (taken < static_cast<std::size_t>(kWriters * kEach - failures) && vyr::bench::ms_between(start, Clock::now()) < 60000) {
        if (auto some = vyr::common::take_ready_messages("race", kivery)) taken += some->size();
        ++takes;
    }
    for (auto& writer : writers) writer.join();
    std::printf("%-40s %d messages in %8.1f ms, %d takes, %zu taken, %d failed writes\n",
                "4 writers into a new spool + owner", kWriters * kEach, vyr::bench::ms_between(start, Clock::now()), takes, taken,
                failures.load());
}

}  // namespace

int main() {
    vyr::test::SandboxHome home;
    const Path kivery = vyr::common::kivery_dir();
    // The order of these rows matters: this one queues the 200 messages that the count and peek
    // rows read and the single take then removes.
    measure("spool_message", 200, [&] { return vyr::common::spool_message("a", "b", "hello", kivery).has_value(); });
    measure("count_ready_messages (200 queued)", 100,
            [&] { return vyr::common::count_ready_messages("a", kivery).has_value(); });
    measure("peek_messages (200 queued)", 100, [&] { return vyr::common::peek_messages("a", kivery).has_value(); });
    // One run only, since a second would find the spool already emptied; the next row measures
    // that empty case.
    measure("take_ready_messages (200 queued, once)", 1,
            [&] { return vyr::common::take_ready_messages("a", kivery).has_value(); });
    measure("take_ready_messages (empty)", 100,
            [&] { return vyr::common::take_ready_messages("a", kivery).has_value(); });
    // The same name and address are registered each time, and the entry left behind is what the
    // lookup row finds.
    measure("register_agent", 100,
            [&] { return vyr::common::register_agent("a", "127.0.0.1:4000", kivery).has_value(); });
    measure("lookup_address", 100, [&] { return vyr::common::lookup_address("a", kivery).has_value(); });
    concurrent_writers(kivery);
    return 0;
}
