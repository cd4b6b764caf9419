#pragma once
// Runs the real kiv program as a child process and collects its two streams.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace vyr::test {

/// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct KivOptions {
    EnvChanges env;
    std::optional<std::filesystem::path> cwd;
    std::string stdin_data;
    std::optional<std::filesystem::path> program;  // another copy of kiv, for hand-off tests
};

struct KivResult {
    int status = -1;
    std::string out;
    std::string err;
};

/// A program built beside the test executables: "<name>.exe" where that exists, else "<name>".
std::filesystem::path program_beside_tests(const std::string& name);

/// The kiv program built beside the test executables.
std::filesystem::path kiv_path();

/// The id of a kiv process that has run and ended, once the system no longer reports it alive
/// (some keep an ended process queryable for a moment after its last handle closed).
std::uint32_t exited_pid();

/// True when the tests run as Windows programs (natively or under Wine).
bool on_windows();

/// This process's environment with the changes applied.
std::vector<std::pair<std::string, std::string>> child_environment(const EnvChanges& changes);

/// Starts kiv (or options.program) with the arguments, environment changes and folder of the
/// options; throws when it cannot be started.
platform::Child start_kiv_process(const std::vector<std::string>& args, const KivOptions& options);

/// A running kiv: its output is pumped on two threads, so the child never blocks on a full pipe.
class KivChild {
public:
    KivChild(const std::vector<std::string>& args, const KivOptions& options = {});
    ~KivChild();
    KivChild(const KivChild&) = delete;
    KivChild& operator=(const KivChild&) = delete;

    std::uint32_t pid() const { return child_.pid(); }
    std::string out() const;
    std::string err() const;

    /// Waits until standard output (or error) contains the text; false after the time-out.
    bool wait_for_out(std::string_view text, int timeout_ms);
    bool wait_for_err(std::string_view text, int timeout_ms);
    /// Waits until standard error holds the text at least `count` times; false after the time-out.
    bool wait_for_err_count(std::string_view text, std::size_t count, int timeout_ms);

    /// Waits for the end of the process and of both streams; none after the time-out.
    std::optional<int> wait_exit(int timeout_ms);

    /// Stops reading standard output, as a host that no longer reads it: once the pipe is full the
    /// child blocks on its next write. At most the read already under way still completes.
    void stop_reading_out();
    void resume_reading_out();

    void kill() { child_.kill(); }
    bool interrupt() { return child_.interrupt(); }
    bool write_stdin(std::string_view bytes) { return child_.write_stdin(bytes); }
    void close_stdin() { child_.close_stdin(); }

private:
    bool wait_for(const std::string& stream_text, std::string_view text, std::size_t count, int timeout_ms);
    void pump(int which, std::string& sink);

    platform::Child child_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    int open_streams_ = 2;
    bool out_held_ = false;
    std::thread out_thread_;
    std::thread err_thread_;
};

/// Counts the occurrences of the text.
std::size_t count_of(const std::string& haystack, std::string_view needle);

/// Runs kiv to its end (killed after the time-out) and returns its status and streams.
KivResult run_kiv(const std::vector<std::string>& args, const KivOptions& options = {}, int timeout_ms = 60000);

}  // namespace vyr::test
