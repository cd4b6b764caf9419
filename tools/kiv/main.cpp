// kiv: the agent program. Runs an agent's poll loop and gives the library's other operations
// (send, pulses, peek, stop) a command line. Events go to standard output and nothing else does.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "kiv/new_alarm.h"
#include "kiv/poll/poll.h"
#include "kiv/peek.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace {

using namespace vyr;

constexpr int kUsageError = 2;

/// A bad argument found after parsing: one line on standard error, exit status 2.
struct UsageProblem {
    std::string message;
};

// Control characters shown as \xNN, so that a refused id keeps its message on one line.
std::string shown_id(const std::string& id) {
    std::string out;
    for (const char c : platform::lossy_utf8(id)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        const char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// Agent ids name a folder, a file and a registry row: exactly one path component.
void require_agent_id(const std::string& id) {
    const auto refuse = [&](const std::string& why) {
        throw UsageProblem{"kiv: invalid agent id \"" + shown_id(id) + "\": " + why};
    };
    if (id.empty()) refuse("it is empty");
    if (id == "." || id == "..") refuse("it is not a name");
    if (!platform::is_valid_utf8(id)) refuse("it is not valid UTF-8");
    for (const unsigned char c : id) {
        if (c == '/' || c == '\\') refuse("it must not contain a path separator");
        if (c < 0x20 || c == 0x7F) refuse("it must not contain control characters");
    }
}

// Line feeds shown as \n so that each pulse stays on one line.
std::string one_line(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

int pulse_add(const std::string& id, std::optional<std::int64_t> in_secs, std::optional<std::int64_t> at_epoch,
              const std::string& message) {
    require_agent_id(id);
    const std::int64_t epoch = at_epoch ? *at_epoch : kiv::now_secs() + *in_secs;
    if (auto added = kiv::add_pulse(id, epoch, message); !added) {
        std::cerr << "kiv: cannot add pulse to " << platform::path_to_utf8(kiv::pulse_file_path(id)) << ": "
                  << added.error().message << "\n";
        return 1;
    }
    return 0;
}

int pulse_list(const std::string& id) {
    require_agent_id(id);
    const auto [entries, mtime] = kiv::load_pulse_file(kiv::pulse_file_path(id));
    std::string out;
    for (const auto& entry : entries) {
        out += std::to_string(entry.epoch) + "\t" + common::local_iso_time(entry.epoch) + "\t" +
               one_line(entry.message) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int peek(const std::string& id) {
    require_agent_id(id);
    const auto rows = common::peek_messages(id, common::kivery_dir());
    if (!rows) {
        std::cerr << "kiv: cannot read the spool of " << id << ": " << rows.error().message << "\n";
        return 1;
    }
    const std::string out = kiv::render_peek(*rows);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string read_standard_input() {
    std::string data;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        data.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(stdin)) throw UsageProblem{"kiv: cannot read standard input"};
    return data;
}

int send_message(const std::string& to, const std::string& body_arg, const std::optional<std::string>& from) {
    require_agent_id(to);
    if (from) require_agent_id(*from);
    const bool from_stdin = body_arg == "-";
    const std::string body = from_stdin ? read_standard_input() : body_arg;
    if (!platform::is_valid_utf8(body)) {
        throw UsageProblem{from_stdin ? "kiv: standard input is not valid UTF-8"
                                      : "kiv: the message body is not valid UTF-8"};
    }
    common::send_to_agent(to, from.value_or(""), body);
    return 0;
}

int stop(const std::string& id) {
    require_agent_id(id);
    const common::Path perch = common::perch_dir(id);
    if (!common::entry_exists(perch)) {
        std::cerr << "kiv: no agent " << id << ": " << platform::path_to_utf8(perch) << " does not exist\n";
        return 1;
    }
    const common::Path marker = perch / ".stop";
    if (auto written = platform::write_file(marker, ""); !written) {
        std::cerr << "kiv: cannot create " << platform::path_to_utf8(marker) << ": " << written.error().message
                  << "\n";
        return 1;
    }
    std::cerr << "kiv: asked " << id << " to stop (created " << platform::path_to_utf8(marker) << ")\n";
    return 0;
}

// The poll loop ends the process itself on every path but a once-mode return.
int poll(const std::string& id, const std::string& mode, bool live, bool psyche, bool force, bool once,
         std::uint64_t interval_ms, std::optional<std::uint64_t> trigger_after, std::optional<std::string> session_id) {
    require_agent_id(id);
    kiv::run_poll(id, mode, force, live, psyche, interval_ms, std::move(session_id), trigger_after, once);
    return 0;
}

int run(int argc, char** argv) {
    CLI::App app{"kiv: the vyr agent program"};
    app.set_version_flag("--version", "vyr v1.10.15");
    app.require_subcommand(1);

    std::string id;
    std::string message;

    auto* pulse = app.add_subcommand("pulse", "schedule timed pulses");
    pulse->require_subcommand(1);
    auto* add = pulse->add_subcommand("add", "append one pulse to an agent's pulse file");
    std::optional<std::int64_t> in_secs, at_epoch;
    add->add_option("id", id, "agent id")->required();
    auto* in_opt = add->add_option("--in", in_secs, "due this many seconds from now");
    auto* at_opt = add->add_option("--at", at_epoch, "due at this Unix second");
    in_opt->excludes(at_opt);
    add->add_option("message", message, "the pulse text")->required();
    add->callback([&] {
        if (!in_secs && !at_epoch) throw CLI::RequiredError("--in or --at");
    });
    auto* list = pulse->add_subcommand("list", "list an agent's pending pulses");
    list->add_option("id", id, "agent id")->required();

    std::string mode;
    bool live = false, psyche = false, force = false, once = false;
    std::uint64_t interval_ms = 500;
    std::optional<std::uint64_t> trigger_after;
    std::optional<std::string> session_id;
    auto* poll_command = app.add_subcommand("poll", "run an agent's poll loop");
    poll_command->add_option("id", id, "agent id")->required();
    poll_command->add_option("mode", mode, "a label recorded in the agent's info record")->required();
    auto* live_flag = poll_command->add_flag("--live", live, "the agent's perch state is live");
    poll_command->add_flag("--psyche", psyche, "the agent's perch state is psyche")->excludes(live_flag);
    poll_command->add_flag("--force", force, "skip the duplicate-listener check and rebuild the perch");
    poll_command->add_flag("--once", once, "end after the first delivery");
    poll_command->add_option("--interval-ms", interval_ms, "the longest single wait, in milliseconds");
    poll_command->add_option("--trigger-after", trigger_after, "end with PULSE_TRIGGER after this many seconds");
    poll_command->add_option("--session-id", session_id, "session id for the info record");

    auto* peek_command = app.add_subcommand("peek", "show an agent's undelivered messages, oldest first");
    peek_command->add_option("id", id, "agent id")->required();

    auto* send_command = app.add_subcommand("send", "send a message to an agent");
    std::string to, body;
    std::optional<std::string> from;
    send_command->add_option("to", to, "recipient agent id")->required();
    send_command->add_option("body", body, "the message; - reads standard input")->required();
    send_command->add_option("--from", from, "sender agent id");

    auto* stop_command = app.add_subcommand("stop", "ask a running poll loop to stop");
    stop_command->add_option("id", id, "agent id")->required();

    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    std::vector<char*> arg_pointers;
    for (const auto& arg : args) arg_pointers.push_back(const_cast<char*>(arg.c_str()));
    try {
        app.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : kUsageError;
    }

    if (poll_command->parsed()) {
        return poll(id, mode, live, psyche, force, once, interval_ms, trigger_after, std::move(session_id));
    }
    if (add->parsed()) return pulse_add(id, in_secs, at_epoch, message);
    if (list->parsed()) return pulse_list(id);
    if (peek_command->parsed()) return peek(id);
    if (send_command->parsed()) return send_message(to, body, from);
    if (stop_command->parsed()) return stop(id);
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    vyr::platform::prepare_std_streams();
    try {
        return run(argc, argv);
    } catch (const UsageProblem& problem) {
        std::cerr << problem.message << "\n";
        return kUsageError;
    } catch (const vyr::FatalStop& stop) {
        std::cerr << stop.what() << "\n";
        return 101;
    }
}
