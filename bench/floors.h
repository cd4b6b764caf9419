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
#include "platform/peer_user.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/unicode.h"
#include "common/kivery.h"
#include "kiv/new_alarm.h"
#include "support/agent_home.h"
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

/// A 4-byte big-endian length and the text.
inline std::string frame_with(const std::string& text) {
    std::string frame = frame_of(0) + text;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((text.size() >> (8 * (3 - i))) & 0xFF);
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

/// The files an idle turn of the agent looks at, in the order the design names them: the pulse
/// file, the two dropped-file names, ready, .stop, the host's plugin index, .idle-ready. A floor
/// that looks at these very files pays the same path walks as the agent; shorter paths elsewhere
/// would make the floor cheaper than any implementation could be.
inline std::vector<std::filesystem::path> idle_turn_files(const test::AgentHome& home, const std::string& id) {
    const auto perch = common::perch_dir(id);
    return {kiv::pulse_file_path(id),
            home.work() / ".claude" / (id + "-commune.md"),
            home.work() / ".claude" / (id + "-signoff.md"),
            perch / "ready",
            perch / ".stop",
            home.profile() / ".claude" / "plugins" / "installed_plugins.json",
            perch / ".idle-ready"};
}

/// The idle turn the design asks for and nothing else: one metadata query of each file, one wait.
inline void design_turn(const platform::Socket& listener, const std::vector<std::filesystem::path>& files,
                        int wait_ms) {
    for (const auto& file : files) (void)platform::file_stamp(file);
    (void)platform::poll_readable(listener, wait_ms);
}

/// CPU microseconds of design_turn in a hot loop of 1 ms waits.
inline double idle_turn_floor_cpu_us(const std::vector<std::filesystem::path>& files, int runs) {
    auto listener = platform::listen_loopback(16);
    if (!listener) return -1;
    return cpu_us_per_call(runs, [&] { design_turn(*listener, files, 1); });
}

/// design_turn done by a process of its own at an interval, until it is killed. Waking after a long
/// sleep costs more than a hot loop, so an agent's turns compare with this at the same interval.
[[noreturn]] inline void run_floor_turns(int interval_ms, const std::vector<std::filesystem::path>& files) {
    auto listener = platform::listen_loopback(16);
    if (!listener) std::exit(1);
    for (;;) design_turn(*listener, files, interval_ms);
}

/// In a benchmark's main: runs the floor process when started as one ("--floor-turns <ms> <file>...").
inline std::optional<int> floor_process_main(int argc, char** argv) {
    if (argc < 4 || std::string_view(argv[1]) != "--floor-turns") return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (int i = 3; i < argc; ++i) files.push_back(platform::path_from_utf8(argv[i]));
    run_floor_turns(std::atoi(argv[2]), files);
}

/// Starts this benchmark program again as a floor process that looks at `files` each turn.
inline std::optional<platform::Child> start_floor_process(const char* self, int interval_ms,
                                                          const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args{"--floor-turns", std::to_string(interval_ms)};
    for (const auto& file : files) args.push_back(platform::path_to_utf8(file));
    auto child = platform::Child::start(
        platform::ChildSpec{platform::path_from_utf8(self), std::move(args), test::child_environment({}), std::nullopt});
    if (!child) return std::nullopt;
    return std::move(*child);
}

/// CPU seconds of a process, all its threads; negative when it cannot be read.
inline double cpu_seconds_of(std::uint32_t pid) { return platform::process_cpu_seconds(pid).value_or(-1); }

/// Reads exactly buffer.size() bytes; false at end of stream or on an error.
inline bool read_exactly(const platform::Socket& socket, std::span<char> buffer, platform::Deadline deadline) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = platform::read_some(socket, buffer.subspan(got), deadline);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

/// The arguments that make a benchmark program an echo floor: the bare one, and the one that also
/// makes the trust checks of a delivery (the sender's look at who owns the port, the receiver's
/// look at who the peer is).
inline constexpr std::string_view kEchoFloor = "--floor-echo";
inline constexpr std::string_view kCheckedEchoFloor = "--floor-echo-checked";

/// The receiving side of a delivery and nothing else, as a process of its own: it prints its port,
/// then for each connection reads one frame (4-byte big-endian length, body), writes the body as
/// one line to standard output and closes the connection in order. Runs until it is killed. With
/// `check_peer` it first asks the system who the peer is and drops a peer of another user, as
/// every receiver of this system must.
[[noreturn]] inline void run_echo_floor(bool check_peer) {
    using namespace std::chrono_literals;
    auto listener = platform::listen_loopback(16);
    if (!listener) std::exit(1);
    std::printf("port %u\n", static_cast<unsigned>(platform::local_port(*listener).value_or(0)));
    std::fflush(stdout);
    for (;;) {
        if (!platform::poll_readable(*listener, 1000)) continue;
        auto connection = platform::accept_connection(*listener);
        if (!connection) continue;
        if (check_peer && platform::peer_user(*connection) == platform::PeerUser::other) continue;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        char header[4];
        if (!read_exactly(*connection, header, deadline)) continue;
        std::uint32_t size = 0;
        for (char byte : header) size = (size << 8) | static_cast<unsigned char>(byte);
        std::string body(size, '\0');
        if (!read_exactly(*connection, body, deadline)) continue;
        body += '\n';
        std::fwrite(body.data(), 1, body.size(), stdout);
        std::fflush(stdout);
        platform::close_in_order(*connection);
    }
}

/// In a benchmark's main: runs the echo floor when started as one ("--floor-echo").
inline std::optional<int> echo_floor_main(int argc, char** argv) {
    if (argc != 2) return std::nullopt;
    const std::string_view role = argv[1];
    if (role == kEchoFloor) run_echo_floor(false);
    if (role == kCheckedEchoFloor) run_echo_floor(true);
    return std::nullopt;
}

/// The sending side of the echo floor: connect, write the frame, wait for the orderly close. Given
/// the receiver's pid, it first checks that the port is that process's, as every sender of this
/// system must.
inline bool send_frame_and_wait_for_close(const platform::SocketAddress& address, const std::string& frame,
                                          std::optional<std::uint32_t> receiver = std::nullopt) {
    using namespace std::chrono_literals;
    if (receiver && platform::port_listener(*receiver, address) == platform::PortListener::other_owns) return false;
    auto client = platform::connect_with_timeout(address, 1000ms);
    if (!client) return false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (std::string_view rest = frame; !rest.empty();) {
        auto wrote = platform::write_some(*client, rest, deadline);
        if (!wrote) return false;
        rest.remove_prefix(*wrote);
    }
    char byte = 0;
    auto n = platform::read_some(*client, std::span<char>(&byte, 1), deadline);
    return n && *n == 0;
}

}  // namespace vyr::bench
