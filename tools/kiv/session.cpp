// kiv session start|poll|end: what the coding host's plugin runs, so that every session of the
// host is an agent. start is the SessionStart hook (it chooses the session's agent and tells the
// model), poll the monitor (the session's poll loop), end the SessionEnd hook (the sign-off).
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

#include "cli.h"
#include "platform/error.h"
#include "common/host_process.h"
#include "common/json_text.h"
#include "common/kivery.h"
#include "host_watch.h"
#include "kiv/poll/poll.h"
#include "platform/env.h"
#include "platform/files.h"
#include "session_claims.h"

namespace vyr::kiv::cli {
namespace {

// The hook of a resumed session and its monitor start together; the monitor waits this long for
// the hook to have chosen the agent.
constexpr std::chrono::seconds kClaimWait{60};
// A loop sees a dropped sign-off within one turn (500 ms); the host may end the monitor right
// after the hook returns, so the hook waits for the loop to have signed off, but not past the short
// time the host grants SessionEnd hooks (the file, written first, signs it off in any case).
constexpr std::chrono::milliseconds kSignOffWait{1200};
constexpr std::chrono::milliseconds kRetryPause{100};

struct HookInput {
    std::string session_id;
    common::Path project;
    std::string reason;  // SessionStart's source, SessionEnd's reason
};

// The host writes one JSON object on the hook's standard input.
HookInput read_hook_input() {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto json = common::parse_json_text(text);
    if (!json || !json->is_object() || !json->contains("session_id") || !(*json)["session_id"].is_string() ||
        (*json)["session_id"].get<std::string>().empty()) {
        throw UsageProblem{"kiv session: the hook's standard input holds no JSON object with a session_id"};
    }
    HookInput input;
    input.session_id = (*json)["session_id"].get<std::string>();
    if (const auto cwd = json->find("cwd"); cwd != json->end() && cwd->is_string() && !cwd->get<std::string>().empty()) {
        input.project = platform::path_from_utf8(cwd->get<std::string>());
    } else {
        input.project = platform::current_directory().value_or(common::Path("."));
    }
    for (const char* key : {"source", "reason"}) {
        if (const auto value = json->find(key); value != json->end() && value->is_string()) input.reason = *value;
    }
    return input;
}

std::optional<std::string> non_empty_env(const char* name) {
    auto value = platform::env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The user's own choice (the plugin's user setting, else KIV_ID), else the project folder's name.
std::string base_agent_id(const common::Path& project) {
    for (const char* name : {"CLAUDE_PLUGIN_OPTION_AGENT_ID", "CLAUDE_PLUGIN_OPTION_agent_id", "KIV_ID"}) {
        if (const auto chosen = non_empty_env(name)) return agent_id_from_name(*chosen);
    }
    auto folder = project;
    if (!folder.has_filename()) folder = folder.parent_path();
    return agent_id_from_name(platform::path_to_utf8(folder.filename()));
}

common::Path signoff_file(const common::Path& project, const std::string& id) {
    return project / ".claude" / platform::path_from_utf8(id + "-signoff.md");
}

std::uint32_t host_pid() { return common::find_host_pid().value_or(0); }

// A sign-off left by the session that last had this id would stop the new loop at its first turn.
void clear_old_signoff(const common::Path& project, const std::string& id) {
    (void)platform::remove_file(signoff_file(project, id));
}

// Later commands of the session's shell send as this agent without --from.
void export_to_session_shell(const std::string& id) {
    const auto env_file = non_empty_env("CLAUDE_ENV_FILE");
    if (!env_file) return;
    (void)platform::append_to_file(platform::path_from_utf8(*env_file), "export KIV_ID='" + id + "'\n");
}

std::string context_for_model(const std::string& id) {
    return "You are kiv agent " + id + ". A line <EVENT type=\"msg\" from=\"X\">text</EVENT> is a message from agent X: "
           "answer with kiv send X \"reply\" --from " + id + ". Skill vyr:kiv has the other commands.\n";
}

int session_start() {
    const auto hook = read_hook_input();
    const auto id = claim_agent(hook.session_id, hook.project, base_agent_id(hook.project), host_pid());
    clear_old_signoff(hook.project, id);
    export_to_session_shell(id);
    return write_out(context_for_model(id)) ? 0 : 1;
}

// The session's agent: claimed here when the host named the session, else the one the session's
// SessionStart hook claimed under the same host process.
std::optional<SessionClaim> monitor_claim(const common::Path& project, std::uint32_t host) {
    for (const char* name : {"CLAUDE_SESSION_ID", "KIV_SESSION_ID"}) {
        if (const auto session = non_empty_env(name)) {
            const auto id = claim_agent(*session, project, base_agent_id(project), host);
            return SessionClaim{*session, id, platform::path_to_utf8(project), host, 0, false};
        }
    }
    const auto give_up = std::chrono::steady_clock::now() + kClaimWait;
    for (;;) {
        if (auto claim = newest_claim_of_host(host)) return claim;
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(kRetryPause);
    }
}

int session_poll() {
    const auto project = platform::current_directory().value_or(common::Path("."));
    const auto host = host_pid();
    const auto claim = monitor_claim(project, host);
    if (!claim) {
        std::cerr << "kiv session poll: no agent was chosen for this session (its SessionStart hook did not run "
                     "kiv session start within 60 s)\n";
        return 1;
    }
    // A hand-off child inherits both: it records the same session and ends with the same host.
    platform::set_env("KIV_SESSION_ID", claim->session_id);
    if (host != 0) platform::set_env(kSessionHostVariable, std::to_string(host));
    clear_old_signoff(project, claim->agent);
    watch_session_host();
    run_poll(claim->agent, "msg", false, true, false, 500, claim->session_id, std::nullopt, false);
    return 0;
}

bool loop_still_runs(const std::string& id, const std::string& session_id) {
    const auto agent = find_agent(id);
    return agent && agent->state != AgentState::gone && agent->session_id == session_id;
}

int session_end() {
    const auto hook = read_hook_input();
    const auto claim = claim_of_session(hook.session_id);
    if (!claim) return 0;
    end_claim(hook.session_id);
    const auto file = signoff_file(hook.project, claim->agent);
    (void)common::create_folders(file.parent_path());
    const std::string note = "The host session " + hook.session_id + " ended (" +
                             (hook.reason.empty() ? std::string("no reason given") : hook.reason) + ").\n";
    if (const auto written = platform::write_file(file, note); !written) {
        std::cerr << "kiv session end: cannot write " << platform::path_to_utf8(file) << ": "
                  << written.error().message << "\n";
        return 1;
    }
    const auto give_up = std::chrono::steady_clock::now() + kSignOffWait;
    while (loop_still_runs(claim->agent, claim->session_id) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(kRetryPause);
    }
    return 0;
}

// A claim that cannot be written or locked is this command's failure, said in one line.
int reporting_failures(int (*command)()) {
    try {
        return command();
    } catch (const FatalStop&) {
        throw;
    } catch (const std::runtime_error& e) {
        std::cerr << "kiv session: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace

void add_session_commands(CLI::App& app, Action& action) {
    auto* session = app.add_subcommand(
        "session", "what the coding host's plugin runs for each session: start (hook), poll (monitor), end (hook)");
    session->require_subcommand(1);
    auto* start = session->add_subcommand(
        "start", "choose this host session's agent (hook JSON on standard input) and print who it is");
    start->callback([&action] { action = [] { return reporting_failures(session_start); }; });
    auto* poll = session->add_subcommand("poll", "run the poll loop of this host session's agent");
    poll->callback([&action] { action = [] { return reporting_failures(session_poll); }; });
    auto* end = session->add_subcommand("end", "sign this host session's agent off (hook JSON on standard input)");
    end->callback([&action] { action = [] { return reporting_failures(session_end); }; });
    set_examples(*session,
                 "  echo '{\"session_id\":\"4e1c\",\"cwd\":\"/src/api\"}' | kiv session start\n"
                 "  kiv session poll\n");
}

}  // namespace vyr::kiv::cli
