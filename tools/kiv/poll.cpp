// kiv poll: runs an agent's poll loop.
#include <limits>
#include <memory>
#include <optional>

#include "cli.h"
#include "kiv/poll/poll.h"

namespace vyr::kiv::cli {
namespace {

constexpr std::int64_t kLongestInterval = std::numeric_limits<std::int32_t>::max();

struct PollOptions {
    std::string id;
    std::string mode;
    bool live = false;
    bool psyche = false;
    bool force = false;
    bool once = false;
    std::string interval_ms = "500";
    std::optional<std::string> trigger_after;
    std::optional<std::string> session_id;
};

// The poll loop ends the process itself on every path but a once-mode return.
int poll(PollOptions& o) {
    require_agent_id(o.id);
    const auto interval = require_number("--interval-ms", o.interval_ms, 1, kLongestInterval);
    std::optional<std::uint64_t> trigger;
    if (o.trigger_after) {
        trigger = require_number("--trigger-after", *o.trigger_after, 0, std::numeric_limits<std::int64_t>::max());
    }
    run_poll(o.id, o.mode, o.force, o.live, o.psyche, static_cast<std::uint64_t>(interval), std::move(o.session_id),
             trigger, o.once);
    return 0;
}

}  // namespace

void add_poll_command(CLI::App& app, Action& action) {
    auto o = std::make_shared<PollOptions>();
    auto* command = app.add_subcommand("poll", "run an agent's poll loop: events on standard output");
    command->add_option("id", o->id, "agent id")->required();
    command->add_option("mode", o->mode, "a label recorded in the agent's info record")->required();
    auto* live = command->add_flag("--live", o->live, "the agent's perch state is live");
    command->add_flag("--psyche", o->psyche, "the agent's perch state is psyche")->excludes(live);
    command->add_flag("--force", o->force, "skip the duplicate-listener check and rebuild the perch");
    command->add_flag("--once", o->once, "end after the first delivery");
    command->add_option("--interval-ms", o->interval_ms, "the longest single wait, 1 to 2147483647 ms (default 500)");
    command->add_option("--trigger-after", o->trigger_after, "end with PULSE_TRIGGER after this many seconds");
    command->add_option("--session-id", o->session_id, "session id for the info record");
    set_examples(*command,
                 "  kiv poll alpha msg\n"
                 "  kiv poll alpha msg --once --live\n"
                 "  kiv poll beta msg --trigger-after 3600\n");
    command->callback([&action, o] { action = [o] { return poll(*o); }; });
}

}  // namespace vyr::kiv::cli
