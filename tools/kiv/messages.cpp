// kiv send | peek | stop: messages between agents, and asking an agent to stop.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <memory>
#include <algorithm>
#include <optional>

#include "cli.h"
#include "common/agent_id.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/home_files.h"
#include "common/kivery.h"
#include "common/protocol.h"
#include "common/queue_reason.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/wake.h"
#include "fleet/fleet_send.h"
#include "kiv/agents.h"
#include "kiv/peek.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace vyr::kiv::cli {
namespace {

struct MessageOptions {
    std::string id;
    std::string body;
    std::optional<std::string> from;
    bool quiet = false;
    bool json = false;
    bool no_queue = false;
    bool hold = false;
    bool wait = false;
    std::int64_t timeout_secs = 60;
    std::optional<std::string> timeout_text;
};

// At most one byte past the largest message: a larger one is refused without holding it all.
std::string read_standard_input() {
    constexpr std::size_t kEnough = std::size_t{common::kMaxFrameBytes} + 1;
    std::string data;
    char buffer[65536];
    while (data.size() < kEnough) {
        const std::size_t n = std::fread(buffer, 1, std::min(sizeof buffer, kEnough - data.size()), stdin);
        data.append(buffer, n);
        if (n == 0) break;
    }
    if (std::ferror(stdin)) throw UsageProblem{"kiv: cannot read standard input"};
    return data;
}

// One frame carries a message whole, and an agent holds it whole while it shows or stores it: a
// larger message would sit in a spool that no agent could hand on.
std::optional<std::string> too_large(std::string_view from, std::string_view body) {
    if (common::wire_text_size(from, body) <= common::kMaxFrameBytes) return std::nullopt;
    return "kiv: the message is too large: a message and its sender's id may take at most 16 MiB (" +
           std::to_string(common::kMaxFrameBytes) + " bytes)";
}

constexpr int kRefusedStatus = fleet::kRefusedStatus;

// The sender: --from, else KIV_ID (the id an agent's host session runs as), else none.
std::string sender_of(const MessageOptions& o) {
    if (o.from) {
        require_agent_id(*o.from);
        return *o.from;
    }
    const auto from_environment = platform::env_text("KIV_ID");
    if (!from_environment || from_environment->empty()) return {};
    if (common::agent_id_problem(*from_environment)) {
        throw UsageProblem{"kiv: KIV_ID \"" + common::shown_id(*from_environment) +
                           "\" is no agent id; give the sender with --from"};
    }
    return *from_environment;
}

// What a person reads about a message that did not reach a listener, by the reason's name.
std::string why_in_words(const std::string& to, const std::string& why) {
    switch (common::queue_reason_from_name(why).value_or(common::QueueReason::unreachable)) {
        case common::QueueReason::busy: return to + " is busy with an earlier message";
        case common::QueueReason::stopped: return to + " is not running";
        case common::QueueReason::never_ran: return to + " has never run in this home";
        case common::QueueReason::too_large: return "the message is too large to hand over directly";
        case common::QueueReason::unreachable: break;
    }
    return to + " is not listening";
}

std::string answer_line(const std::string& to, const common::SendReport& report) {
    const std::string tag = " (message " + report.id + ")";
    switch (report.outcome) {
        case common::SendOutcome::delivered: return "kiv: delivered to " + to + tag;
        case common::SendOutcome::queued:
            if (report.why == common::queue_reason_name(common::QueueReason::never_ran)) {
                return "kiv: " + why_in_words(to, report.why) + "; queued for when it starts" + tag;
            }
            return "kiv: " + why_in_words(to, report.why) + "; queued in its spool" + tag;
        case common::SendOutcome::refused:
            return "kiv: " + why_in_words(to, report.why) + "; not queued (--no-queue)" + tag;
        case common::SendOutcome::lost: break;
    }
    return "kiv: could not deliver to " + to + " nor queue the message in its spool: " + report.why;
}

int exit_status_of(common::SendOutcome outcome) {
    switch (outcome) {
        case common::SendOutcome::delivered:
        case common::SendOutcome::queued: return 0;
        case common::SendOutcome::refused: return kRefusedStatus;
        case common::SendOutcome::lost: break;
    }
    return 1;
}

std::string_view outcome_word(common::SendOutcome outcome) {
    switch (outcome) {
        case common::SendOutcome::delivered: return "delivered";
        case common::SendOutcome::queued: return "queued";
        case common::SendOutcome::refused: return "refused";
        case common::SendOutcome::lost: break;
    }
    return "lost";
}

nlohmann::ordered_json send_json(const std::string& to, const std::string& from, std::int64_t sent_at,
                                 const common::SendReport& report) {
    nlohmann::ordered_json json;
    json["id"] = report.id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(report.id);
    json["agent"] = to;
    json["from"] = from;
    json["outcome"] = outcome_word(report.outcome);
    const bool failed = report.outcome == common::SendOutcome::lost;
    json["why"] = report.why.empty() || failed ? nlohmann::ordered_json() : nlohmann::ordered_json(report.why);
    json["row"] = report.row ? nlohmann::ordered_json(*report.row) : nlohmann::ordered_json();
    json["error"] = failed ? nlohmann::ordered_json(report.why) : nlohmann::ordered_json();
    put_time(json, "sent", sent_at);
    return json;
}

int send_message(const MessageOptions& o) {
    std::string to = recipient_argument(o.id);
    const std::string from = sender_of(o);
    const bool from_stdin = o.body == "-";
    const std::string body = from_stdin ? read_standard_input() : o.body;
    if (!platform::is_valid_utf8(body)) {
        throw UsageProblem{from_stdin ? "kiv: standard input is not valid UTF-8"
                                      : "kiv: the message body is not valid UTF-8"};
    }
    if (const auto problem = too_large(from, body)) {
        std::cerr << *problem << "\n";
        return 1;
    }
    const std::int64_t sent_at = common::unix_seconds_now();
    const bool quiet = o.quiet || o.json;
    std::string fleet_id;
    if (auto status = fleet::send_through_fleet(to, from, body, quiet, !o.no_queue, &fleet_id, o.hold)) {
        if (o.json) {
            common::SendReport report;
            report.id = fleet_id;
            report.outcome = *status == 0               ? common::SendOutcome::queued
                             : *status == kRefusedStatus ? common::SendOutcome::refused
                                                         : common::SendOutcome::lost;
            report.why = *status == 1 ? "the fleet could not take the message" : "fleet";
            (void)write_json(send_json(to, from, sent_at, report));
        }
        return *status;
    }
    const auto report = common::send_with_report(to, from, body, !o.no_queue);
    if (from.empty() && !o.quiet && report.outcome != common::SendOutcome::lost) {
        std::cerr << "kiv: warning: the message has no sender (--from or KIV_ID), so " << to << " cannot answer it\n";
    }
    if (report.log_problem && !o.quiet) std::cerr << "kiv: warning: " << *report.log_problem << "\n";
    const int status = exit_status_of(report.outcome);
    if (o.json) {
        if (write_json(send_json(to, from, sent_at, report)) != 0) return 1;
    } else if (status != 0 || !o.quiet) {
        std::cerr << answer_line(to, report) << "\n";
    }
    return status;
}

int peek(const MessageOptions& o) {
    const std::string id = agent_id_argument(o.id);
    // Looking never creates: an agent without a spool simply has nothing queued.
    const auto root = common::existing_home_root();
    const auto rows = root ? common::read_queued_messages(id, *root / "kivery")
                           : std::expected<std::vector<common::SpoolRow>, Error>{};
    if (!rows) {
        std::cerr << "kiv: cannot read the spool of " << id << ": " << rows.error().message << "\n";
        return 1;
    }
    if (o.json) return write_json(peek_json(*rows));
    return write_out(render_peek(*rows, common::unix_seconds_now())) ? 0 : 1;
}

nlohmann::ordered_json stop_json(const std::string& id, std::string_view outcome, std::optional<std::uint32_t> pid) {
    nlohmann::ordered_json result{{"agent", id}, {"outcome", outcome}};
    result["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    put_time(result, "answered", common::unix_seconds_now());
    return result;
}

// The answer of a stop that ends here: a line for a person on standard error, the object for a
// script on standard output.
int answer_stop(const MessageOptions& o, const std::string& id, std::string_view outcome,
                std::optional<std::uint32_t> pid, const std::string& line, int status) {
    std::cerr << line << "\n";
    if (o.json && write_json(stop_json(id, outcome, pid)) != 0) return 1;
    return status;
}

// A loop has ended once its process has; one whose pid nobody recorded, once it took the request.
bool loop_ended(std::optional<std::uint32_t> pid, const common::Path& marker) {
    if (pid) return !platform::process_alive(*pid);
    return !common::entry_exists(marker);
}

int stop(const MessageOptions& o) {
    const std::string id = agent_id_argument(o.id);
    // Asking to stop an agent of a home that does not exist creates nothing, not even the home.
    const auto root = common::existing_home_root();
    const common::Path perch = (root ? *root : common::resolve_home_root()) / "kivery" / platform::path_from_utf8(id);
    if (!root || !common::entry_exists(perch)) {
        return answer_stop(o, id, "unknown", std::nullopt,
                           "kiv: no agent " + id + ": " + platform::path_to_utf8(perch) + " does not exist", 1);
    }
    const auto agent = find_agent(id);
    if (!agent || agent->state == AgentState::gone) {
        // A request left for a loop that does not run would only wait for the next start.
        return answer_stop(o, id, "not_running", agent ? agent->pid : std::nullopt,
                           "kiv: " + id + " is not running; nothing to stop", 1);
    }
    const common::Path marker = perch / ".stop";
    if (auto written = common::write_home_file(marker, ""); !written) {
        return answer_stop(o, id, "failed", agent->pid,
                           "kiv: cannot create " + platform::path_to_utf8(marker) + ": " + written.error().message, 1);
    }
    // The loop sees the request at its next turn; the knock starts that turn now, whatever its interval.
    (void)common::wake_agent(id);
    if (!o.wait) {
        return answer_stop(o, id, "asked", agent->pid,
                           "kiv: asked " + id + " to stop (created " + platform::path_to_utf8(marker) + ")", 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_secs);
    while (!loop_ended(agent->pid, marker)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return answer_stop(o, id, "timed_out", agent->pid,
                               "kiv: " + id + " has not stopped within " + std::to_string(o.timeout_secs) +
                                   " s; the stop request stays in place",
                               1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answer_stop(o, id, "stopped", agent->pid, "kiv: " + id + " has stopped", 0);
}

}  // namespace

void add_message_commands(CLI::App& app, Action& action) {
    auto o = std::make_shared<MessageOptions>();

    auto* send = app.add_subcommand(
        "send",
        "send a message; says on standard error with its message id whether it was delivered or queued, and why "
        "it was queued (the agent is busy, not running, or has never run in this home). Exit status: 0 delivered "
        "or queued, 3 not queued because of --no-queue, 1 lost, 2 usage");
    send->add_option("to", o->id, "recipient agent id")->required();
    send->add_option("body", o->body, "the message; - reads standard input")->required();
    send->add_option("--from", o->from, "sender agent id (default: $KIV_ID); without one the recipient cannot answer");
    send->add_flag("-q,--quiet", o->quiet, "say nothing unless the message was lost");
    send->add_flag("--no-queue", o->no_queue,
                   "only hand the message to a listening agent; if it is not listening, queue nothing and exit 3");
    send->add_flag("--hold", o->hold,
                   "id@node of a node the fleet does not know yet: keep the message in the fleet until that node joins");
    send->add_flag("--json", o->json,
                   "one JSON object on standard output: id (the message id, as kiv log shows it), agent, from, "
                   "outcome (delivered, queued, refused, lost), why (busy, stopped, new, unreachable, too-large, fleet), "
                   "row (its spool row), error, sent_at, sent_time");
    set_examples(*send,
                 "  kiv send beta \"the tests pass now\" --from alpha\n"
                 "  git diff | kiv send beta - --from alpha\n"
                 "  kiv send beta -q \"done\"\n"
                 "  kiv send beta --no-queue \"are you there?\" || echo \"beta is not listening\"\n"
                 "  kiv send beta --json \"hi\" | jq -r .id\n");
    send->callback([&action, o] { action = [o] { return send_message(*o); }; });

    auto* peek_command = app.add_subcommand("peek", "show an agent's undelivered messages, oldest first; takes nothing");
    peek_command->add_option("id", o->id, "agent id")->required();
    peek_command->add_flag("--json", o->json, "one JSON array of {id, from, body, created_at, created_time}; created repeats created_time");
    set_examples(*peek_command,
                 "  kiv peek beta\n"
                 "  kiv peek beta --json\n");
    peek_command->callback([&action, o] { action = [o] { return peek(*o); }; });

    auto* stop_command = app.add_subcommand(
        "stop", "ask a running agent's loop to stop; an agent that is not running is an error (exit 1)");
    stop_command->add_option("id", o->id, "agent id")->required();
    stop_command->add_flag("--wait", o->wait, "return once the loop has ended (exit 1 if it has not within --timeout)");
    stop_command->add_option("--timeout", o->timeout_text, "seconds --wait waits at most (default 60); implies --wait")
        ->type_name("SECONDS");
    stop_command->add_flag("--json", o->json,
                           "one JSON object {agent, outcome, pid, answered_at, answered_time}; outcome is asked, "
                           "stopped, timed_out, not_running, unknown or failed");
    set_examples(*stop_command,
                 "  kiv stop beta\n"
                 "  kiv stop beta --wait --timeout 10\n"
                 "  kiv stop beta --json\n");
    stop_command->callback([&action, o] {
        action = [o] {
            if (o->timeout_text) {
                o->timeout_secs = require_number("--timeout", *o->timeout_text, 0, 86400);
                o->wait = true;
            }
            return stop(*o);
        };
    });
}

}  // namespace vyr::kiv::cli
