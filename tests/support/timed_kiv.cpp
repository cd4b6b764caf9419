/*
 * Starts a child with its input closed and drains its two output streams on a thread each, so a
 * full pipe on one side cannot stall the child while the other is read. The output thread cuts its
 * bytes into stamped lines and wakes waiters; the error thread only gathers text. Callers get
 * copies, taken under the mutex both threads share.
 */
#include "support/timed_kiv.h"

#include <stdexcept>

namespace vyr::test {

TimedKiv::TimedKiv(const std::vector<std::string>& args, const KivOptions& options)
    : child_(start_kiv_process(args, options)) {
    child_.close_stdin();
    out_thread_ = std::thread([this] { pump_out(); });
    err_thread_ = std::thread([this] { pump_err(); });
}

TimedKiv::~TimedKiv() { kill(); }

void TimedKiv::kill() {
    child_.kill();
    // The joinable checks below skip threads already joined, since the destructor calls this again
    // after an explicit kill().
    child_.wait_for_exit(10000);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void TimedKiv::pump_out() {
    char buffer[65536];
    for (;;) {
        const std::size_t n = child_.read_stream(1, buffer, sizeof buffer);
        // Both clocks are read before the lock is taken, so a reader holding the mutex does not
        // delay the stamps.
        const auto wall = std::chrono::system_clock::now();
        const auto mono = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (n == 0) {
            out_open_ = false;
            changed_.notify_all();
            return;
        }
        partial_.append(buffer, n);
        // A read may end inside a line: "a\nb" lists "a" and keeps "b" until its line feed
        // arrives. Lines completed by one read share one stamp.
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(TimedLine{partial_.substr(0, end), wall, mono});
            partial_.erase(0, end + 1);
        }
        changed_.notify_all();
    }
}

void TimedKiv::pump_err() {
    char buffer[65536];
    for (;;) {
        const std::size_t n = child_.read_stream(2, buffer, sizeof buffer);
        if (n == 0) return;
        std::lock_guard lock(mutex_);
        err_.append(buffer, n);
    }
}

bool TimedKiv::wait_for_lines(std::size_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return lines_.size() >= count || !out_open_; });
    return lines_.size() >= count;
}

std::vector<TimedLine> TimedKiv::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t TimedKiv::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::string TimedKiv::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace vyr::test
