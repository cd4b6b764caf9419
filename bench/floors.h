#pragma once
// The least any implementation of this design could pay for the work a figure measures, done
// directly against SQLite, the socket layer and the file system, on the same files and in the
// same run as the figure. Header only: every .cpp in this folder is a program of its own.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.h"
#include "platform/child_process.h"
#include "platform/file_identity.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/unicode.h"
#include "support/kiv_child.h"

namespace vyr::bench {

/// Median wall time of one call, in microseconds.
inline double median_us(int runs, const std::function<bool()>& once, int* failures = nullptr) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!once() && failures) ++*failures;
        samples.push_back(ms_between(start, std::chrono::steady_clock::now()) * 1000);
    }
    return spread_of(std::move(samples)).median;
}

/// This process's CPU time per call in microseconds, over enough calls for the 10 ms clock tick.
inline double cpu_us_per_call(int runs, const std::function<void()>& once) {
    const auto pid = platform::current_pid();
    const double before = platform::process_cpu_seconds(pid).value_or(0);
    for (int i = 0; i < runs; ++i) once();
    return (platform::process_cpu_seconds(pid).value_or(0) - before) * 1e6 / runs;
}

/// Open, run one statement to its end, close: the pattern every store operation follows, with
/// nothing else (no pragma statement, no table statements). With `keep_log`, the write-ahead log
/// and shared-memory files stay in place when the connection closes.
inline bool raw_open_statement_close(const std::filesystem::path& file, const char* sql, bool keep_log) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        int keep = keep_log ? 1 : 0;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
        if (keep_log) sqlite3_exec(db, "PRAGMA journal_size_limit = 0", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
        while (ok) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE) break;
            ok = rc == SQLITE_ROW;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return ok;
}

/// The cheaper of the two open-statement-close variants, median microseconds.
/// A failed call makes the figure negative, so that no ratio is taken against it.
inline double sqlite_floor_us(const std::filesystem::path& file, const char* sql, int runs) {
    int failures = 0;
    const double plain = median_us(runs, [&] { return raw_open_statement_close(file, sql, false); }, &failures);
    const double kept = median_us(runs, [&] { return raw_open_statement_close(file, sql, true); }, &failures);
    if (std::getenv("VYR_BENCH_VERBOSE")) std::printf("  floor variants: plain %.1f us, log kept %.1f us\n", plain, kept);
    return failures ? -1 : std::min(plain, kept);
}

/// Connect to a listener of this process, write a 4-byte length and the body, accept, read it all.
inline bool loopback_hop(const platform::Socket& listener, const platform::SocketAddress& address,
                         const std::string& frame) {
    using namespace std::chrono_literals;
    auto client = platform::connect_with_timeout(address, 1000ms);
    if (!client) return false;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (std::string_view rest = frame; !rest.empty();) {
        auto wrote = platform::write_some(*client, rest, deadline);
        if (!wrote) return false;
        rest.remove_prefix(*wrote);
    }
    if (!platform::poll_readable(listener, 1000)) return false;
    auto server = platform::accept_connection(listener);
    if (!server) return false;
    std::string buffer(frame.size(), '\0');
    std::size_t got = 0;
    while (got < frame.size()) {
        auto n = platform::read_some(*server, std::span<char>(buffer.data() + got, buffer.size() - got), deadline);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

/// A 4-byte big-endian length and `body_size` bytes.
inline std::string frame_of(std::size_t body_size) {
    std::string frame(4 + body_size, 'x');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body_size >> (8 * (3 - i))) & 0xFF);
    return frame;
}

/// Median microseconds of one loopback hop with a 100-byte body.
inline double loopback_floor_us(int runs) {
    auto listener = platform::listen_loopback(16);
    if (!listener) return -1;
    const auto address =
        platform::parse_socket_address("127.0.0.1:" + std::to_string(platform::local_port(*listener).value_or(0)));
    const std::string frame = frame_of(100);
    return median_us(runs, [&] { return loopback_hop(*listener, *address, frame); });
}

/// The idle turn the design asks for and nothing else: the pulse file's metadata, the existence
/// checks of a turn (two dropped files, ready, .stop, the plugin index, .idle-ready), one wait.
inline void design_turn(const platform::Socket& listener, const std::filesystem::path& existing,
                        const std::filesystem::path& missing, int wait_ms) {
    for (int i = 0; i < 4; ++i) (void)platform::file_stamp(missing);
    for (int i = 0; i < 3; ++i) (void)platform::file_stamp(existing);
    (void)platform::poll_readable(listener, wait_ms);
}

/// CPU microseconds of design_turn in a hot loop of 1 ms waits.
inline double idle_turn_floor_cpu_us(const std::filesystem::path& existing, const std::filesystem::path& missing,
                                     int runs) {
    auto listener = platform::listen_loopback(16);
    if (!listener) return -1;
    return cpu_us_per_call(runs, [&] { design_turn(*listener, existing, missing, 1); });
}

/// design_turn done by a process of its own at an interval, until it is killed. Waking after a long
/// sleep costs more than a hot loop, so an agent's turns compare with this at the same interval.
[[noreturn]] inline void run_floor_turns(int interval_ms, const std::filesystem::path& existing,
                                         const std::filesystem::path& missing) {
    auto listener = platform::listen_loopback(16);
    if (!listener) std::exit(1);
    for (;;) design_turn(*listener, existing, missing, interval_ms);
}

/// In a benchmark's main: runs the floor process when started as one ("--floor-turns").
inline std::optional<int> floor_process_main(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != "--floor-turns") return std::nullopt;
    run_floor_turns(std::atoi(argv[2]), platform::path_from_utf8(argv[3]), platform::path_from_utf8(argv[4]));
}

/// Starts this benchmark program again as a floor process.
inline std::optional<platform::Child> start_floor_process(const char* self, int interval_ms,
                                                          const std::filesystem::path& existing,
                                                          const std::filesystem::path& missing) {
    auto child = platform::Child::start(platform::ChildSpec{
        platform::path_from_utf8(self),
        {"--floor-turns", std::to_string(interval_ms), platform::path_to_utf8(existing), platform::path_to_utf8(missing)},
        test::child_environment({}),
        std::nullopt});
    if (!child) return std::nullopt;
    return std::move(*child);
}

}  // namespace vyr::bench
