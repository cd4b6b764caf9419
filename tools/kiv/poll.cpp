// kiv poll: runs an agent's poll loop.
#include <limits>
#include <memory>
#include <optional>

#include "cli.h"
#include "host_watch.h"
#include "kiv/poll/poll.h"

namespace vyr::kiv::cli {
namespace {

// Turns the kiv poll command line into one run of an agent's poll loop. Registration binds each
// option to a shared PollOptions; parsing fills it and stores an action, and the loop starts when
// that action is called. The numeric options stay text until then, when poll() converts them and
// applies their ranges.
constexpr std::int64_t kLongestInterval = std::numeric_limits<std::int32_t>::max();

struct PollOptions {
    std::string id;
    std::string mode;
    bool live = false;
    bool psyche = false;
    bool force = false;
    bool once = false;
    std::string interval_ms = "500";
    // Unset means no trigger at all, which differs from a given 0: that reaches run_poll as a
    // trigger of 0 seconds.
    std::optional<std::string> trigger_after;
    std::optional<std::string> session_id;
};

// The poll loop ends the process itself on every path but a once-mode return.
int poll(PollOptions& o) {
    require_agent_id(o.id);
    const auto interval = require_number("--interval-ms", o.interval_ms, 1, kLongestInterval);
    std::optional<std::uint64_t> trigger;
    // The lower bound of 0 keeps the signed result from wrapping when it is stored as unsigned.
    if (o.trigger_after) {
        trigger = require_number("--trigger-after", *o.trigger_after, 0, std::numeric_limits<std::int64_t>::max());
    }
    // Has to come before run_poll, since code after that call runs only when a once-mode loop
    // returns.
    watch_session_host();
    // Three bools in a row go in as force, live, psyche, not in the struct's order, and a swap
    // would still compile. The session id is moved out, so these options serve one run.
    run_poll(o.id, o.mode, o.force, o.live, o.psyche, static_cast<std::uint64_t>(interval), std::move(o.session_id),
             trigger, o.once);
    return 0;
}

}  // namespace

void add_poll_command(CLI::App& app, Action& action) {
    // The options below keep references to these fields and write to them after this function has
    // returned; the copies of the pointer in the callback and the action keep them alive.
    auto o = std::make_shared<PollOptions>();
    auto* command = app.add_subcommand(
        "poll", "be agent <id>: wait for messages and due pulses and print each as an event on standard output");
    command->add_option("id", o->id, "the agent's id, e.g. alpha")->required()->type_name("ID");
    command->add_option("mode", o->mode,
                        "a word of your choosing kept in the agent's records (kiv agents -l shows it), e.g. msg; "
                        "it changes nothing in how the loop works")
        ->required()
        ->type_name("MODE");
    auto* live = command->add_flag("--live", o->live,
                                   "mark the agent as a live session and record its working folder (kiv agents "
                                   "shows it as PROJECT)");
    // In CLI11 excludes holds both ways, so --live with --psyche is refused in either order.
    command->add_flag("--psyche", o->psyche,
                      "mark the agent as a psyche: the companion <id>-psyche that receives another agent's dropped "
                      "commune and sign-off files")
        ->excludes(live);
    command->add_flag("--force", o->force,
                      "start even if a loop of this id seems to be running (it is not asked to stop), and rebuild "
                      "the agent's folder");
    command->add_flag("--once", o->once, "return after the first delivery, so the host runs kiv poll again for the next");
    // The range and default in this text repeat kLongestInterval and the "500" in PollOptions;
    // change them together.
    command->add_option("--interval-ms", o->interval_ms,
                        "how often the loop looks at its stop marker, dropped files and pulse file while nothing "
                        "arrives: 1 to 2147483647 milliseconds (default 500)")
        ->type_name("MS");
    command->add_option("--trigger-after", o->trigger_after,
                        "after this many seconds end the loop with a PULSE_TRIGGER line on standard output, so the "
                        "host gets a turn even when nothing arrived")
        ->type_name("SECONDS");
    command->add_option("--session-id", o->session_id,
                        "the host session's id to record (default: KIV_SESSION_ID, else a new one)")
        ->type_name("TEXT");
    set_examples(*command,
                 "  kiv poll alpha msg\n"
                 "  kiv poll alpha msg --once --live\n"
                 "  kiv poll beta msg --trigger-after 3600\n");
    // The callback only stores the action, which holds its own pointer to the options; action
    // itself is captured by reference and must outlive parsing.
    command->callback([&action, o] { action = [o] { return poll(*o); }; });
}

}  // namespace vyr::kiv::cli
