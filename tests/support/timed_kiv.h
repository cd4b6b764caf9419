#pragma once
// A running kiv whose standard output is read line by line, each line stamped with the moment
// it reached this process: the benchmarks measure latencies from these stamps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/kiv_child.h"

namespace vyr::test {

/// One complete line of standard output (without its line feed) and when it arrived.
struct TimedLine {
    std::string text;
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
};

class TimedKiv {
public:
    TimedKiv(const std::vector<std::string>& args, const KivOptions& options);
    ~TimedKiv();
    TimedKiv(const TimedKiv&) = delete;
    TimedKiv& operator=(const TimedKiv&) = delete;

    std::uint32_t pid() const { return child_.pid(); }

    /// Waits until at least `count` lines have arrived; false after the time-out or at end of stream.
    bool wait_for_lines(std::size_t count, int timeout_ms);
    std::vector<TimedLine> lines() const;
    std::size_t line_count() const;
    std::string err() const;

    /// Ends the child (SIGKILL, TerminateProcess) and waits for it and its streams.
    void kill();

private:
    void pump_out();
    void pump_err();

    platform::Child child_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TimedLine> lines_;
    std::string partial_;
    std::string err_;
    bool out_open_ = true;
    std::thread out_thread_;
    std::thread err_thread_;
};

}  // namespace vyr::test
