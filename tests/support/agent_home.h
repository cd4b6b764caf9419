#pragma once
// A private tool home for tests that run real agents: the test process and every kiv child it
// starts see the same VYR_HOME, and children run in a folder of their own outside any git tree.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/listener.h"
#include "platform/files.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {

class AgentHome {
public:
    AgentHome();
    const std::filesystem::path& home() const { return home_; }
    /// The working folder of the children (its .claude folder receives dropped files).
    const std::filesystem::path& work() const { return work_; }
    /// The children's profile folder (USERPROFILE and HOME), where the host's plugin index lives.
    const std::filesystem::path& profile() const { return dir_.path(); }
    /// Options for a child: VYR_HOME, the working folder, tracing off, no hand-off or session variables,
    /// plus the given changes.
    KivOptions options(EnvChanges extra = {}) const;
    /// Starts `kiv poll <id> msg --force --interval-ms <interval> <extra...>`.
    std::unique_ptr<KivChild> start_poll(const std::string& id, std::vector<std::string> extra = {},
                                         EnvChanges env = {}, int interval_ms = 200) const;

private:
    TempDir dir_;
    ScopedEnv env_;
    std::filesystem::path home_;
    std::filesystem::path work_;
};

/// A home that does not exist yet and a working folder of its own: a refused command must leave both
/// exactly as they were (an id such as C:x would otherwise name a file relative to the drive's folder).
struct Untouched {
    TempDir dir;
    std::filesystem::path home() const { return dir.path() / "home"; }
    std::filesystem::path work() const { return dir.path() / "work"; }
    KivOptions options() const {
        std::filesystem::create_directories(work());
        return KivOptions{{{"VYR_HOME", platform::path_to_utf8(home())}}, work(), "", std::nullopt};
    }
    bool still_untouched() const { return !std::filesystem::exists(home()) && std::filesystem::is_empty(work()); }
};

/// `poll <id> msg --force --interval-ms <interval> <extra...>`: a forced loop in message mode.
std::vector<std::string> poll_args(const std::string& id, int interval_ms = 200, std::vector<std::string> extra = {});

/// Waits until the child has opened its listener (.idle-ready exists) or the time-out passes.
bool wait_until_listening(const std::string& id, int timeout_ms);

/// A listener of this process for the id, bound and registered; throws when that fails.
common::AgentListener bound_listener(const std::string& id,
                                     std::chrono::milliseconds interval = std::chrono::milliseconds(500));

/// The (sender, body) of each message still queued in the agent's spool, oldest first; throws when
/// the spool cannot be read.
std::vector<std::pair<std::string, std::string>> queued_messages(const std::string& id);

/// The bytes an agent writes: a message event on standard output, and a cyan status line and
/// its READY line (this build's version) on standard error.
std::string msg_event(const std::string& from, const std::string& body);
std::string status_text(const std::string& symbol, const std::string& text);
std::string ready_line(const std::string& id);

/// Waits until a child started with VYR_TRACE=1 has begun its first turn: the listener opens
/// before start-up has read the pulse file, so a test that changes that file, or counts turns,
/// waits for this rather than for the listener.
bool wait_until_turning(KivChild& agent, int timeout_ms);

/// Waits until a child started with VYR_TRACE=1 has begun `turns` more turns than it had so far.
bool wait_for_more_turns(KivChild& agent, std::size_t turns, int timeout_ms);

}  // namespace vyr::test
