// kiv send | peek | stop: messages between agents, and asking an agent to stop.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <memory>
#include <algorithm>
#include <optional>

#include "cli.h"
#include "table.h"
#include "common/agent_id.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/home_files.h"
#include "common/home_lookup.h"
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
    std::optional<std::string> send_to;  // send's first word: the recipient, or with --to the message
    std::optional<std::string> body;
    std::vector<std::string> to;   // --to: several recipients, the one positional is the body
    std::vector<std::string> ids;  // stop: every agent named
    bool all = false;
    bool new_agent = false;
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

// The recipients and the body as the command line gives them: `send <to> <body>`, or with --to
// (or --all) the one word left is the body, so a body can never be taken for an id.
std::pair<std::vector<std::string>, std::string> recipients_and_body(const MessageOptions& o) {
    const std::string usage = " (see kiv send --help)";
    if (o.to.empty() && !o.all) {
        if (!o.send_to || !o.body) {
            throw UsageProblem{"kiv: send needs a recipient and a message: kiv send <to> <body>" + usage};
        }
        return {{*o.send_to}, *o.body};
    }
    if (o.all && !o.to.empty()) throw UsageProblem{"kiv: send takes --to or --all, not both" + usage};
    if (o.body) {
        throw UsageProblem{"kiv: with --to or --all, give only the message: kiv send --to a,b \"text\"" + usage};
    }
    if (!o.send_to) throw UsageProblem{"kiv: send needs the message after --to or --all" + usage};
    // Commas are split here rather than by the parser, which would then let --to take the message too.
    std::vector<std::string> ids;
    for (const auto& list : o.to) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = list.find(',', start);
            ids.push_back(list.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return {ids, *o.send_to};
}

// --all: every agent that listens now, but the sender itself.
std::vector<std::string> listening_agents(const std::string& from) {
    std::vector<std::string> ids;
    for (const auto& agent : list_agents()) {
        if (agent.state == AgentState::listening && agent.id != from) ids.push_back(agent.id);
    }
    std::ranges::stable_sort(ids, natural_less);
    return ids;
}

// The worst of the outcomes: a lost message over one refused by --no-queue over success.
int combined_status(int a, int b) {
    if (a == 1 || b == 1) return 1;
    return a != 0 ? a : b;
}


// Each id as the command line may name it, once, before anything is read or sent.
std::vector<std::string> named_recipients(const std::vector<std::string>& given) {
    std::vector<std::string> out;
    for (const auto& address : given) {
        std::string id = recipient_argument(address);
        if (std::ranges::find(out, id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// Every recipient checked before anything is sent: one typo stops the whole command, so that
// nobody has to work out which of several messages went out.
bool all_seen(const std::vector<std::string>& ids, bool new_agent) {
    bool seen = true;
    for (const auto& id : ids) {
        if (const auto refusal = unseen_agent_refusal(id, new_agent)) {
            std::cerr << *refusal << "\n";
            seen = false;
        }
    }
    return seen;
}

int send_one(const MessageOptions& o, std::string to, const std::string& from, const std::string& body,
             fleet::FleetSender& fleet_sender, nlohmann::ordered_json* json_out, bool& warned) {
    const std::int64_t sent_at = common::unix_seconds_now();
    const bool quiet = o.quiet || o.json;
    std::string fleet_id;
    if (auto status = fleet_sender.send(to, from, body, quiet, !o.no_queue, &fleet_id, o.hold)) {
        if (json_out) {
            common::SendReport report;
            report.id = fleet_id;
            report.outcome = *status == 0               ? common::SendOutcome::queued
                             : *status == kRefusedStatus ? common::SendOutcome::refused
                                                         : common::SendOutcome::lost;
            report.why = *status == 1 ? "the fleet could not take the message" : "fleet";
            *json_out = send_json(to, from, sent_at, report);
        }
        return *status;
    }
    const auto report = common::send_with_report(to, from, body, !o.no_queue);
    if (from.empty() && !o.quiet && !warned && report.outcome != common::SendOutcome::lost) {
        std::cerr << "kiv: warning: the message has no sender (--from or KIV_ID), so " << to << " cannot answer it\n";
        warned = true;
    }
    if (report.log_problem && !o.quiet) std::cerr << "kiv: warning: " << *report.log_problem << "\n";
    const int status = exit_status_of(report.outcome);
    if (json_out) {
        *json_out = send_json(to, from, sent_at, report);
    } else if (status != 0 || !o.quiet) {
        std::cerr << answer_line(to, report) << "\n";
    }
    return status;
}

int send_message(const MessageOptions& o) {
    auto [given, body_argument] = recipients_and_body(o);
    const std::string from = sender_of(o);
    if (o.all) {
        given = listening_agents(from);
        if (given.empty()) {
            std::cerr << "kiv: no agent is listening (kiv agents shows them); nothing sent\n";
            return 1;
        }
    }
    const auto recipients = named_recipients(given);
    const bool from_stdin = body_argument == "-";
    const std::string body = from_stdin ? read_standard_input() : body_argument;
    if (!platform::is_valid_utf8(body)) {
        throw UsageProblem{from_stdin ? "kiv: standard input is not valid UTF-8"
                                      : "kiv: the message body is not valid UTF-8"};
    }
    if (const auto problem = too_large(from, body)) {
        std::cerr << *problem << "\n";
        return 1;
    }
    if (!all_seen(recipients, o.new_agent || o.all)) return 1;
    // One object for one recipient named the old way; a list whenever --to or --all may name several.
    const bool listed = !o.to.empty() || o.all;
    auto answers = nlohmann::ordered_json::array();
    int status = 0;
    bool warned = false;
    fleet::FleetSender fleet_sender;  // one open outbox for every recipient on another node
    for (const auto& recipient : recipients) {
        nlohmann::ordered_json answer;
        status = combined_status(status,
                                 send_one(o, recipient, from, body, fleet_sender, o.json ? &answer : nullptr, warned));
        if (o.json) answers.push_back(std::move(answer));
    }
    if (o.json && write_json(listed ? answers : answers.front()) != 0) return 1;
    return status;
}

int peek(const MessageOptions& o) {
    const std::string id = agent_id_argument(o.id);
    // Looking never creates: an agent without a spool simply has nothing queued.
    const auto root = common::existing_home_root();
    if (!root || !common::agent_stored_here(id)) {
        std::cerr << no_such_agent_line(id) << '\n';
        return 1;
    }
    const auto rows = root ? common::read_queued_messages(id, *root / "kivery")
                           : std::expected<std::vector<common::SpoolRow>, Error>{};
    if (!rows) {
        std::cerr << "kiv: cannot read the spool of " << id << ": " << rows.error().message << "\n";
        return 1;
    }
    const auto ids = rows->empty() ? RowMessageIds{} : message_ids_of_rows(id);
    if (o.json) return write_json(peek_json(*rows, ids));
    return write_out(render_peek(*rows, common::unix_seconds_now(), ids)) ? 0 : 1;
}

// What became of one agent asked to stop: the line a person reads, the outcome a script reads.
struct StopAnswer {
    std::string id;
    std::string outcome;  // asked, stopped, timed_out, not_running, unknown, failed
    std::optional<std::uint32_t> pid;
    std::string line;
    int status = 1;
    common::Path marker;
};

nlohmann::ordered_json stop_json(const StopAnswer& a) {
    nlohmann::ordered_json result{{"agent", a.id}, {"outcome", a.outcome}};
    result["pid"] = a.pid ? nlohmann::ordered_json(*a.pid) : nlohmann::ordered_json(nullptr);
    put_time(result, "answered", common::unix_seconds_now());
    return result;
}

// A loop has ended once its process has; one whose pid nobody recorded, once it took the request.
bool loop_ended(std::optional<std::uint32_t> pid, const common::Path& marker) {
    if (pid) return !platform::process_alive(*pid);
    return !common::entry_exists(marker);
}

StopAnswer ask_to_stop(const std::string& id) {
    StopAnswer a{id, "unknown", std::nullopt, "", 1, {}};
    // Asking to stop an agent of a home that does not exist creates nothing, not even the home.
    const auto root = common::existing_home_root();
    const common::Path perch = (root ? *root : common::resolve_home_root()) / "kivery" / platform::path_from_utf8(id);
    if (!root || !common::entry_exists(perch)) {
        a.line = no_such_agent_line(id);
        return a;
    }
    const auto agent = find_agent(id);
    a.pid = agent ? agent->pid : std::nullopt;
    if (!agent || agent->state == AgentState::gone) {
        // A request left for a loop that does not run would only wait for the next start.
        a.outcome = "not_running";
        a.line = "kiv: " + id + " is not running; nothing to stop";
        return a;
    }
    a.marker = perch / ".stop";
    if (auto written = common::write_home_file(a.marker, ""); !written) {
        a.outcome = "failed";
        a.line = "kiv: cannot create " + platform::path_to_utf8(a.marker) + ": " + written.error().message;
        return a;
    }
    // The loop sees the request at its next turn; the knock starts that turn now, whatever its interval.
    (void)common::wake_agent(id);
    a.outcome = "asked";
    a.line = "kiv: asked " + id + " to stop (created " + platform::path_to_utf8(a.marker) + ")";
    a.status = 0;
    return a;
}

// Every loop asked is waited for at once, against one deadline: stopping twenty agents takes as
// long as the slowest of them.
void wait_for_stops(std::vector<StopAnswer>& answers, std::int64_t timeout_secs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    for (;;) {
        bool waiting = false;
        for (auto& a : answers) {
            if (a.outcome != "asked") continue;
            if (loop_ended(a.pid, a.marker)) {
                a.outcome = "stopped";
                a.line = "kiv: " + a.id + " has stopped";
            } else {
                waiting = true;
            }
        }
        if (!waiting) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& a : answers) {
        if (a.outcome != "asked") continue;
        a.outcome = "timed_out";
        a.status = 1;
        a.line = "kiv: " + a.id + " has not stopped within " + std::to_string(timeout_secs) +
                 " s; the stop request stays in place";
    }
}

// --all: every agent whose loop runs now (listening or busy).
std::vector<std::string> running_agents() {
    std::vector<std::string> ids;
    for (const auto& agent : list_agents()) {
        if (agent.state != AgentState::gone) ids.push_back(agent.id);
    }
    std::ranges::stable_sort(ids, natural_less);
    return ids;
}

int stop(const MessageOptions& o) {
    if (o.all && !o.ids.empty()) throw UsageProblem{"kiv: stop takes agent ids or --all, not both (see kiv stop --help)"};
    if (!o.all && o.ids.empty()) throw UsageProblem{"kiv: stop needs an agent id, or --all (see kiv stop --help)"};
    std::vector<std::string> ids;
    for (const auto& given : o.ids) {
        std::string id = agent_id_argument(given);
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    }
    if (o.all) {
        ids = running_agents();
        if (ids.empty()) {
            std::cerr << "kiv: no agent is running; nothing to stop\n";
            if (o.json && write_json(nlohmann::ordered_json::array()) != 0) return 1;
            return 1;
        }
    }
    std::vector<StopAnswer> answers;
    for (const auto& id : ids) answers.push_back(ask_to_stop(id));
    if (o.wait) wait_for_stops(answers, o.timeout_secs);
    // A person's lines on standard error, a script's objects on standard output: one object for
    // one agent named, a list when several were named or --all chose them.
    int status = 0;
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : answers) {
        std::cerr << a.line << "\n";
        if (a.status != 0) status = 1;
        list.push_back(stop_json(a));
    }
    if (o.json && write_json(o.all || o.ids.size() > 1 ? list : list.front()) != 0) return 1;
    return status;
}

}  // namespace

void add_send_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<MessageOptions>();
    auto* send = app.add_subcommand(
        "send",
        "send a message; says on standard error with its message id whether it was delivered or queued, and why "
        "it was queued (the agent is busy, not running, or has never run in this home). Exit status: 0 delivered "
        "or queued, 3 not queued because of --no-queue, 1 lost, 2 usage");
    send->add_option("to", o->send_to, "recipient agent id (with --to or --all: the message)");
    send->add_option("body", o->body, "the message; - reads standard input");
    send->add_option("--to", o->to,
                     "send to each of these agents (repeat it or separate with commas); the one word left is the "
                     "message, so no message is ever taken for an id")
        ->allow_extra_args(false)
        ->type_name("ID");
    send->add_flag("--all", o->all, "send to every agent that is listening now (but the sender)");
    add_new_agent_flag(*send, o->new_agent);
    send->add_option("--from", o->from, "sender agent id (default: $KIV_ID); without one the recipient cannot answer")
        ->type_name("ID");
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
                 "  kiv send beta --json \"hi\" | jq -r .id\n"
                 "  kiv send --to beta,gamma \"standup in 5\" --from alpha\n"
                 "  kiv send --all \"release is out\" --from alpha\n"
                 "  kiv send delta --new-agent \"read the notes when you start\"\n");
    send->callback([&action, o] { action = [o] { return send_message(*o); }; });
}

void add_peek_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<MessageOptions>();
    auto* peek_command = app.add_subcommand(
        "peek", "show an agent's undelivered messages, oldest first, each with its spool row (#N) and the message id "
                "kiv send printed; takes nothing");
    peek_command->add_option("id", o->id, "agent id")->required();
    peek_command->add_flag("--json", o->json,
                           "one JSON array of {id, message, from, body, created_at, created_time}: id is the spool "
                           "row (#N), message the id kiv send printed (null when the log does not know it); created "
                           "repeats created_time");
    set_examples(*peek_command,
                 "  kiv peek beta\n"
                 "  kiv peek beta --json\n");
    peek_command->callback([&action, o] { action = [o] { return peek(*o); }; });
}

void add_stop_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<MessageOptions>();
    auto* stop_command = app.add_subcommand(
        "stop", "ask running agents' loops to stop; an agent that is not running is an error (exit 1)");
    stop_command->add_option("id", o->ids, "agent ids")->type_name("ID...");
    stop_command->add_flag("--all", o->all, "every agent whose loop runs now");
    stop_command->add_flag("--wait", o->wait, "return once the loop has ended (exit 1 if it has not within --timeout)");
    stop_command->add_option("--timeout", o->timeout_text, "seconds --wait waits at most (default 60); implies --wait")
        ->type_name("SECONDS");
    stop_command->add_flag("--json", o->json,
                           "one JSON object {agent, outcome, pid, answered_at, answered_time} (a list of them for "
                           "several ids or --all); outcome is asked, stopped, timed_out, not_running, unknown or failed");
    set_examples(*stop_command,
                 "  kiv stop beta\n"
                 "  kiv stop beta --wait --timeout 10\n"
                 "  kiv stop beta --json\n"
                 "  kiv stop beta gamma delta --wait\n"
                 "  kiv stop --all\n");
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
