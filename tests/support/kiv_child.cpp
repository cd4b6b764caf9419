/*
 * Starts kiv processes and gathers their output while tests wait for text or for the end. Two pump
 * threads per KivChild append to out_ and err_ under mutex_ and signal changed_ after each read;
 * the wait methods sleep on that signal. open_streams_ drops by one as a stream ends, which lets a
 * wait give up early when no more text can come. run_kiv wraps the whole life of one child, from
 * start to collected result.
 */
#include "support/kiv_child.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vyr::test {

std::filesystem::path program_beside_tests(const std::string& name) {
    const auto self = platform::current_executable();
    if (!self) throw std::runtime_error("cannot find the test executable's own path");
    const auto dir = self->parent_path();
    const auto windows = dir / (name + ".exe");
    return std::filesystem::exists(windows) ? windows : dir / name;
}

std::filesystem::path kiv_path() { return program_beside_tests("kiv"); }

std::uint32_t exited_pid() {
    std::uint32_t pid = 0;
    {
        // Our handle is closed at the end of this scope: a process object held open counts as alive.
        KivChild child({"--version"});
        EXPECT_EQ(child.wait_exit(30000), 0);
        pid = child.pid();
    }
    // Gives up quietly after 20 seconds and returns the id even if the system still reports it
    // alive.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

// Decided by the file found beside the tests, not at compile time, so a kiv.exe lying there makes
// this true.
bool on_windows() { return kiv_path().extension() == ".exe"; }

std::vector<std::pair<std::string, std::string>> child_environment(const EnvChanges& changes) {
    auto env = platform::environment_pairs();
    for (const auto& [name, value] : changes) {
        // Names are matched without regard to ASCII case, as Windows does, so changing PATH also
        // replaces an inherited Path. Changes apply in list order: the last one for a name wins.
        std::erase_if(env, [&](const auto& pair) { return common::equal_ignoring_ascii_case(pair.first, name); });
        if (value) env.emplace_back(name, *value);
    }
    return env;
}

// Under Wine about one Windows leg in five on a loaded machine met a start that never ran a line
// (platform::start_never_ran). Such a start is made again; a program that did start is never
// started twice.
constexpr int kStartAttempts = 3;

platform::Child start_kiv_process(const std::vector<std::string>& args, const KivOptions& options) {
    platform::ChildSpec request{options.program.value_or(kiv_path()), args, child_environment(options.env),
                                options.cwd};
    auto started = platform::Child::start(request);
    // The first start is already made, so attempts 1 and 2 bring the total to three. An error of
    // another kind ends the loop at once.
    for (int attempt = 1; !started && platform::start_never_ran(started.error()) && attempt < kStartAttempts;
         ++attempt) {
        started = platform::Child::start(request);
    }
    if (!started) throw std::runtime_error("cannot start kiv: " + started.error().message);
    return std::move(*started);
}

KivChild::KivChild(const std::vector<std::string>& args, const KivOptions& options)
    : child_(start_kiv_process(args, options)) {
    // The pumps run before standard input is written; otherwise a child that fills its output pipe
    // before reading its input would block, and this write with it.
    out_thread_ = std::thread([this] { pump(1, out_); });
    err_thread_ = std::thread([this] { pump(2, err_); });
    if (!options.stdin_data.empty()) child_.write_stdin(options.stdin_data);
    // Closed even when there is no data, so a child that reads its input sees the end instead of
    // waiting.
    child_.close_stdin();
}

KivChild::~KivChild() {
    child_.kill();
    child_.wait_for_exit(10000);
    // A pump held by stop_reading_out would sleep forever and the join below would hang. The joins
    // must come before the members go, since destroying a joinable std::thread ends the program.
    resume_reading_out();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void KivChild::pump(int which, std::string& sink) {
    char buffer[65536];
    for (;;) {
        if (which == 1) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !out_held_; });
        }
        // Read without the lock: this call can block for long, and out(), err() and the other pump
        // need the mutex meanwhile.
        const std::size_t n = child_.read_stream(which, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        if (n == 0) {
            --open_streams_;
            changed_.notify_all();
            return;
        }
        sink.append(buffer, n);
        changed_.notify_all();
    }
}

void KivChild::stop_reading_out() {
    std::lock_guard lock(mutex_);
    out_held_ = true;
}

void KivChild::resume_reading_out() {
    std::lock_guard lock(mutex_);
    out_held_ = false;
    changed_.notify_all();
}

std::string KivChild::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string KivChild::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::size_t count_of(const std::string& haystack, std::string_view needle) {
    std::size_t count = 0;
    // Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
    // search would not move forward.
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

bool KivChild::wait_for(const std::string& stream_text, std::string_view text, std::size_t count, int timeout_ms) {
    std::unique_lock lock(mutex_);
    // stream_text refers to out_ or err_, which the predicate reads with the lock held. The wait
    // also ends when both streams close, so the count is tested again to tell success from a child
    // that ended without the text.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return count_of(stream_text, text) >= count || open_streams_ == 0;
    }) && count_of(stream_text, text) >= count;
}

bool KivChild::wait_for_out(std::string_view text, int timeout_ms) { return wait_for(out_, text, 1, timeout_ms); }
bool KivChild::wait_for_err(std::string_view text, int timeout_ms) { return wait_for(err_, text, 1, timeout_ms); }
bool KivChild::wait_for_err_count(std::string_view text, std::size_t count, int timeout_ms) {
    return wait_for(err_, text, count, timeout_ms);
}

std::optional<int> KivChild::wait_exit(int timeout_ms) {
    auto status = child_.wait_for_exit(timeout_ms);
    if (!status) return std::nullopt;
    // Once the streams have ended, out() and err() are complete. While standard output is held
    // back its stream cannot end, so this takes the full ten seconds.
    std::unique_lock lock(mutex_);
    // A grandchild that inherited the pipes could keep them open; give the streams a bounded wait.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_streams_ == 0; });
    return status;
}

KivResult run_kiv(const std::vector<std::string>& args, const KivOptions& options, int timeout_ms) {
    KivChild child(args, options);
    auto status = child.wait_exit(timeout_ms);
    if (!status) {
        child.kill();
        status = child.wait_exit(10000);
    }
    // The status is -1 when even the killed child did not end in time; the output gathered so far
    // is returned regardless.
    return KivResult{status.value_or(-1), child.out(), child.err()};
}

}  // namespace vyr::test
