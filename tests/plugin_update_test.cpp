// A session's loop, started as the plugin's monitor starts it, from the folder the coding host
// installed the plugin to: an update of the plugin (a new folder, the host's index rewritten to
// name it) hands the running agent to the new install's kiv, and nothing sent meanwhile is lost.
// Runs on every build: under Wine the index names the install in its Windows form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/spawn.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr int kWaitMs = 60'000;

class PluginUpdate : public testing::Test {
protected:
    // The plugin folder as the host's install makes it: the programs at its root.
    fs::path install(const std::string& version) const {
        const fs::path folder = home_.profile() / ".claude" / "plugins" / "cache" / "tolvek" / "vyr" / version;
        fs::create_directories(folder);
        fs::copy_file(kiv_path(), folder / std::string(platform::installed_program_name()),
                      fs::copy_options::overwrite_existing);
        return folder;
    }

    // The index as the host writes it at an install or an update.
    void write_index(const fs::path& folder, const std::string& version) const {
        const json record{{"scope", "user"},
                          {"installPath", platform::path_to_utf8(folder)},
                          {"version", version},
                          {"installedAt", "2026-12-17T23:29:47.922Z"},
                          {"lastUpdated", "2026-12-17T23:29:56.545Z"}};
        spit(home_.profile() / ".claude" / "plugins" / "installed_plugins.json",
             json{{"version", 2}, {"plugins", {{"vyr@tolvek", json::array({record})}}}}.dump(2));
    }

    AgentHome home_;
};

// The SessionStart hook as the host runs it: the host's JSON on standard input, the agent named
// in what it prints.
std::string agent_named(const KivResult& r) {
    const std::string marker = "You are kiv agent ";
    const auto at = r.out.find(marker);
    if (at == std::string::npos) return "";
    const auto from = at + marker.size();
    return r.out.substr(from, r.out.find(". ", from) - from);
}

KivResult session_start(const AgentHome& home, const std::string& session, const fs::path& project,
                        EnvChanges env = {}) {
    KivOptions options = home.options(std::move(env));
    options.stdin_data = json{{"session_id", session},
                              {"cwd", platform::path_to_utf8(project)},
                              {"hook_event_name", "SessionStart"},
                              {"source", "startup"}}
                             .dump();
    return run_kiv({"session", "start"}, options);
}

TEST_F(PluginUpdate, AnAgentIsNamedAfterItsProjectFolder) {
    const struct {
        std::string folder;
        std::string agent;
    } cases[] = {{"api", "api"},         {"my project", "my-project"}, {".dotfiles", "dotfiles"}, {"a.b.", "a.b"},
                 {"a@b,c", "a-b-c"},     {"\u65e5\u672c", "\u65e5\u672c"}, {"con", "agent"},
                 {std::string(70, 'x'), std::string(64, 'x')}};
    int n = 0;
    for (const auto& c : cases) {
        const auto r = session_start(home_, "name-" + std::to_string(n++), home_.profile() / platform::path_from_utf8(c.folder));
        EXPECT_EQ(r.status, 0) << c.folder << r.err;
        EXPECT_EQ(agent_named(r), c.agent) << c.folder;
    }
}

TEST_F(PluginUpdate, AnotherSessionOfTheProjectIsTheNextIdAndAResumedOneKeepsItsOwn) {
    const fs::path project = home_.profile() / "api";
    EXPECT_EQ(agent_named(session_start(home_, "one", project)), "api");
    EXPECT_EQ(agent_named(session_start(home_, "two", project)), "api-2");
    EXPECT_EQ(agent_named(session_start(home_, "one", project)), "api");
    EXPECT_EQ(agent_named(session_start(home_, "three", project, {{"KIV_ID", "Bob Smith"}})), "Bob-Smith");
    const auto refused = session_start(home_, "", project);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kiv session: the hook's standard input holds no JSON object with a session_id\n");
}

TEST_F(PluginUpdate, TheRunningLoopHandsItsAgentToTheUpdatedInstallAndLosesNoMessage) {
    const fs::path first = install("1.10.15");
    write_index(first, "1.10.15");
    const fs::path project = home_.profile() / "api";
    fs::create_directories(project);
    KivOptions options = home_.options({{"KIV_SESSION_ID", "update-1"}});
    options.program = first / std::string(platform::installed_program_name());
    options.cwd = project;
    KivChild session({"session", "poll"}, options);
    ASSERT_TRUE(wait_until_listening("api", kWaitMs)) << session.err();

    // The new install is complete before anything runs beside it, as the host's is before it
    // rewrites its index: a child forked while the copy is open for writing would hold the file
    // open, and starting it would then fail as busy.
    const fs::path second = install("1.10.16");
    std::atomic<bool> sending = true;
    std::atomic<int> sent = 0;
    std::thread sender([&] {
        while (sending || sent < 6) {
            if (run_kiv({"send", "api", "note " + std::to_string(sent), "--from", "web"}, home_.options()).status != 0) {
                break;
            }
            ++sent;
        }
    });
    write_index(second, "1.10.16");
    const auto target = second / std::string(platform::installed_program_name());
    EXPECT_TRUE(session.wait_for_err("HANDOFF:api target=" + platform::path_to_utf8(target), kWaitMs)) << session.err();
    EXPECT_TRUE(session.wait_for_err_count("READY:api", 2, kWaitMs)) << session.err();
    while (sent < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sending = false;
    sender.join();
    ASSERT_GE(sent, 6);
    for (int i = 0; i < sent; ++i) {
        EXPECT_TRUE(session.wait_for_out(msg_event("web", "note " + std::to_string(i)), kWaitMs)) << i;
    }
    const auto stopped = run_kiv({"stop", "api", "--wait"}, home_.options());
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(session.wait_exit(kWaitMs), 0);
}

}  // namespace
}  // namespace vyr::test
