/*
 * Sets up a temporary home for tests that run real agents, starts polling children in it, and
 * waits for their progress. The constructor points this process at the home, and options() hands
 * the same path to each child, so helpers that take only an id need an AgentHome alive first.
 * Progress is read from the ready marker or from trace text on a child's standard error.
 */
#include "support/agent_home.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/kivery.h"
#include "common/perch.h"
#include "common/spool.h"
#include "platform/files.h"

namespace vyr::test {

// dir_ must stay declared before home_ and work_, because both paths are built from it. Only the
// working folder is created here; the home folder is not.
AgentHome::AgentHome() : home_(dir_.path() / "home"), work_(dir_.path() / "work") {
    std::filesystem::create_directories(work_);
    env_.set("VYR_HOME", platform::path_to_utf8(home_));
    env_.unset("VYR_TRACE");
    env_.unset("KIV_ID");
    env_.unset("VYR_LOG_MAX");
}

KivOptions AgentHome::options(EnvChanges extra) const {
    EnvChanges env{{"VYR_HOME", platform::path_to_utf8(home_)},
                   {"VYR_TRACE", std::nullopt},
                   {"KIV_HANDOFF_CHILD", std::nullopt},
                   {"KIV_UNDER_WRAPPER", std::nullopt},
                   {"KIV_SESSION_ID", std::nullopt},
                   {"KIV_ID", std::nullopt},
                   {"VYR_LOG_MAX", std::nullopt},
                   // No plugin index under this profile, so no hand-off unless a test writes one.
                   {"USERPROFILE", platform::path_to_utf8(dir_.path())},
                   {"HOME", platform::path_to_utf8(dir_.path())}};
    env.insert(env.end(), extra.begin(), extra.end());
    return KivOptions{env, work_, "", std::nullopt};
}

std::unique_ptr<KivChild> AgentHome::start_poll(const std::string& id, std::vector<std::string> extra, EnvChanges env,
                                                int interval_ms) const {
    return std::make_unique<KivChild>(poll_args(id, interval_ms, std::move(extra)), options(std::move(env)));
}

std::vector<std::string> poll_args(const std::string& id, int interval_ms, std::vector<std::string> extra) {
    std::vector<std::string> args{"poll", id, "msg", "--force", "--interval-ms", std::to_string(interval_ms)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

bool wait_until_listening(const std::string& id, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The clock is checked before the marker, so a time-out of zero returns false without looking
    // even once.
    while (std::chrono::steady_clock::now() < deadline) {
        if (common::idle_ready_exists(id)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {
constexpr const char* kTurnTrace = "[POLL-DEBUG] deadline: ";
}  // namespace

bool wait_until_turning(KivChild& agent, int timeout_ms) { return agent.wait_for_err(kTurnTrace, timeout_ms); }

bool wait_for_more_turns(KivChild& agent, std::size_t turns, int timeout_ms) {
    // The count so far is taken at the call, so earlier turns do not satisfy the wait: with 3
    // trace lines seen and turns = 2, it waits for a total of 5.
    return agent.wait_for_err_count(kTurnTrace, count_of(agent.err(), kTurnTrace) + turns, timeout_ms);
}

std::string msg_event(const std::string& from, const std::string& body) {
    // Sender and body go in unescaped, so a test that expects escaped output must pass the escaped
    // form.
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

std::string status_text(const std::string& symbol, const std::string& text) {
    return "\x1b[36m" + symbol + " " + text + "\x1b[0m\n";
}

// The id "a" gives a check mark, then "READY:a (vyr v1.10.15)", in cyan with a trailing newline.
// The version is a literal and must change together with the agent's.
std::string ready_line(const std::string& id) { return status_text("\u2713", "READY:" + id + " (vyr v1.10.15)"); }

common::AgentListener bound_listener(const std::string& id, std::chrono::milliseconds interval) {
    auto listener = common::bind_listener(id, interval);
    if (!listener) throw std::runtime_error(listener.error());
    return std::move(*listener);
}

std::vector<std::pair<std::string, std::string>> queued_messages(const std::string& id) {
    const auto rows = common::peek_messages(id, common::kivery_dir());
    if (!rows) throw std::runtime_error(rows.error().message);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : *rows) out.emplace_back(row.from_id, row.body);
    return out;
}

}  // namespace vyr::test
