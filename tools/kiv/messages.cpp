// kiv send | peek | stop: messages between agents, and asking an agent to stop.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "cli.h"
#include "common/census.h"
#include "common/clock.h"
#include "common/kivery.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/wake.h"
#include "fleet/fleet_send.h"
#include "kiv/peek.h"
#include "platform/files.h"
#include "platform/unicode.h"

namespace vyr::kiv::cli {
namespace {

struct MessageOptions {
    std::string id;
    std::string body;
    std::optional<std::string> from;
    bool quiet = false;
    bool json = false;
};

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

int send_message(const MessageOptions& o) {
    std::string to = agent_id_argument(o.id);
    if (o.from) require_agent_id(*o.from);
    const bool from_stdin = o.body == "-";
    const std::string body = from_stdin ? read_standard_input() : o.body;
    if (!platform::is_valid_utf8(body)) {
        throw UsageProblem{from_stdin ? "kiv: standard input is not valid UTF-8"
                                      : "kiv: the message body is not valid UTF-8"};
    }
    if (auto status = fleet::send_through_fleet(to, o.from.value_or(""), body, o.quiet)) return *status;
    const auto report = common::send_with_report(to, o.from.value_or(""), body);
    switch (report.outcome) {
        case common::SendOutcome::delivered:
            if (!o.quiet) std::cerr << "kiv: delivered to " << to << "\n";
            return 0;
        case common::SendOutcome::queued:
            if (!o.quiet) std::cerr << "kiv: " << to << " is not listening; queued in its spool\n";
            return 0;
        case common::SendOutcome::lost:
            break;
    }
    std::cerr << "kiv: could not deliver to " << to << " nor queue the message in its spool: " << report.why << "\n";
    return 1;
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

int stop(const MessageOptions& o) {
    const std::string id = agent_id_argument(o.id);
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
    // The loop sees the request at its next turn; the knock starts that turn now, whatever its interval.
    (void)common::wake_agent(id);
    std::cerr << "kiv: asked " << id << " to stop (created " << platform::path_to_utf8(marker) << ")\n";
    return 0;
}

}  // namespace

void add_message_commands(CLI::App& app, Action& action) {
    auto o = std::make_shared<MessageOptions>();

    auto* send = app.add_subcommand("send", "send a message; says on standard error whether it was delivered or queued");
    send->add_option("to", o->id, "recipient agent id")->required();
    send->add_option("body", o->body, "the message; - reads standard input")->required();
    send->add_option("--from", o->from, "sender agent id");
    send->add_flag("-q,--quiet", o->quiet, "say nothing unless the message was lost");
    set_examples(*send,
                 "  kiv send beta \"the tests pass now\" --from alpha\n"
                 "  git diff | kiv send beta - --from alpha\n"
                 "  kiv send beta -q \"done\"\n");
    send->callback([&action, o] { action = [o] { return send_message(*o); }; });

    auto* peek_command = app.add_subcommand("peek", "show an agent's undelivered messages, oldest first; takes nothing");
    peek_command->add_option("id", o->id, "agent id")->required();
    peek_command->add_flag("--json", o->json, "one JSON array of {id, from, body, created_at, created_time}; created repeats created_time");
    set_examples(*peek_command,
                 "  kiv peek beta\n"
                 "  kiv peek beta --json\n");
    peek_command->callback([&action, o] { action = [o] { return peek(*o); }; });

    auto* stop_command = app.add_subcommand("stop", "ask a running poll loop to stop (.stop marker)");
    stop_command->add_option("id", o->id, "agent id")->required();
    set_examples(*stop_command,
                 "  kiv stop beta\n"
                 "  kiv agents\n");
    stop_command->callback([&action, o] { action = [o] { return stop(*o); }; });
}

}  // namespace vyr::kiv::cli
