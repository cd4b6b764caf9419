// The plugin as the coding host installs and runs it: the real host program validates, installs
// and updates the marketplace the release script assembles, and a stand-in host process runs the
// installed plugin's hooks and monitors exactly as its manifest writes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <set>

#include "platform/files.h"
#include "support/agent_home.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Upper limit of a single wait, 30 seconds, not a fixed delay: wait_for_state returns as soon as
// the row matches.
constexpr int kWaitMs = 30'000;
constexpr const char* kVersion = "1.10.15";
// Must differ from kVersion, since the update test expects the update to land in another folder.
constexpr const char* kNextVersion = "1.10.16";

fs::path claude_program() { return VYR_CLAUDE_PROGRAM; }

// One session of the host: the stand-in host process, with its hooks' and monitors' output.
class Session {
public:
    Session(const AgentHome& home, const fs::path& plugin_root, const fs::path& project, const std::string& id,
            const std::string& source) {
        KivOptions options = home.options();
        options.program = program_beside_tests("claude_standin");
        options.cwd = project;
        child_ = std::make_unique<KivChild>(
            std::vector<std::string>{platform::path_to_utf8(plugin_root), platform::path_to_utf8(project), id, source},
            options);
    }
    // Cleans up after a test that left its host running, also when an assertion returned early.
    // The first wait_exit only polls; the one after kill() waits so that the process does not
    // outlive the Session.
    ~Session() {
        if (child_->wait_exit(0)) return;
        child_->kill();
        child_->wait_exit(kWaitMs);
    }

    KivChild& host() { return *child_; }

    // The agent the SessionStart hook named ("You are kiv agent <id>.").
    std::string agent() {
        // Takes the text between the marker and the next full stop: "context: You are kiv agent
        // api-2." gives "api-2". If the line does not come in time the result is empty, which
        // fails the caller's comparison.
        const std::string marker = "context: You are kiv agent ";
        if (!child_->wait_for_out(marker, kWaitMs)) return "";
        const std::string out = child_->out();
        const auto from = out.find(marker) + marker.size();
        return out.substr(from, out.find('.', from) - from);
    }

    // Ends the session by interrupt and asks for exit status 0; the agent then counts as
    // "signed-off". After host().kill() the expected word is "crashed" instead.
    bool end() {
        child_->interrupt();
        return child_->wait_exit(kWaitMs) == 0;
    }

    // How often a monitor printed this line (an event as the agent writes it, line feed included).
    std::size_t monitor_lines_with(const std::string& line) const { return count_of(child_->out(), "monitor: " + line); }

    bool wait_for_monitor_line(const std::string& line) { return child_->wait_for_out("monitor: " + line, kWaitMs); }

private:
    std::unique_ptr<KivChild> child_;
};

// Gives each test its own home with the plugin freshly installed. SetUp has the host validate, add
// and install the assembled marketplace and takes root_ from the host's index; start() and kiv()
// then work from root_. Sessions are locals of the tests, so they are gone before home_ is
// destroyed.
class PluginHost : public testing::Test {
protected:
    void SetUp() override {
        if (on_windows()) {
            GTEST_SKIP() << "the coding host's Windows program is not installed here (scripts/setup.sh installs "
                            "its Linux program); the Windows hand-off from the host's index runs in plugin_update_test";
        }
        if (!fs::exists(claude_program())) {
            GTEST_SKIP() << "the coding host's program is missing (" << claude_program().string()
                         << "): scripts/setup.sh installs it";
        }
        markets_ = home_.profile() / "markets";
        assemble(markets_, kVersion, kiv_path());
        // assemble reports failure with ASSERT_EQ, which returns from assemble alone. Without this
        // check SetUp would go on to validate a marketplace that was not built.
        if (HasFatalFailure()) return;
        // The marketplace, then the plugin with the checks of the host's plugin directory too.
        for (const auto& target : {markets_ / "tolvek", markets_ / "tolvek" / "vyr"}) {
            std::vector<std::string> args{"plugin", "validate", "--strict", platform::path_to_utf8(target)};
            // Inserted at index 3, ahead of the path, which gives: plugin validate --strict
            // --profile directory, then the path.
            if (target.filename() == "vyr") args.insert(args.begin() + 3, {"--profile", "directory"});
            const auto r = claude(args);
            // EXPECT lets both targets be reported even if the first fails. The output is searched
            // too, so a warning or error mark fails the test even at exit status 0.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out.find("\u26a0"), std::string::npos) << "a warning:\n" << r.out;
            EXPECT_EQ(r.out.find("\u2718"), std::string::npos) << "an error:\n" << r.out;
        }
        const auto added = claude({"plugin", "marketplace", "add", platform::path_to_utf8(markets_ / "tolvek")});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
        const auto installed = claude({"plugin", "install", "vyr@tolvek"});
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        root_ = install_path();
        ASSERT_TRUE(fs::exists(root_ / "kiv")) << root_;
        // Sessions run in these folders, so they must exist before start(). The expected agent ids
        // come from their names.
        for (const char* name : {"api", "web", "tool"}) fs::create_directories(home_.profile() / "projects" / name);
    }

    // The host's own record of the install: the first "vyr@tolvek" record of its plugin index.
    fs::path install_path() const {
        // Read afresh on each call: after an update it gives the new folder, while root_, and so
        // kiv(), stays with the install made in SetUp.
        const auto index = json::parse(slurp(home_.profile() / ".claude" / "plugins" / "installed_plugins.json"));
        return platform::path_from_utf8(index["plugins"]["vyr@tolvek"][0]["installPath"].get<std::string>());
    }

    KivResult claude(const std::vector<std::string>& args) const {
        KivOptions options = home_.options();
        options.program = claude_program();
        return run_kiv(args, options, 120'000);
    }

    // The installed plugin's kiv, as a session's shell reaches it (the host puts bin/ on PATH).
    KivResult kiv(const std::vector<std::string>& args) const {
        KivOptions options = home_.options();
        options.program = root_ / "kiv";
        return run_kiv(args, options);
    }

    static void assemble(const fs::path& out, const std::string& version, const fs::path& program) {
        KivOptions options;
        options.program = "/bin/bash";
        const auto r = run_kiv({fs::path(VYR_SOURCE_DIR "/scripts/marketplace.sh").string(), platform::path_to_utf8(out),
                                version, platform::path_to_utf8(program)},
                               options);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    fs::path project(const std::string& name) const { return home_.profile() / "projects" / name; }

    std::unique_ptr<Session> start(const std::string& project_name, const std::string& session_id,
                                   const std::string& source = "startup") {
        return std::make_unique<Session>(home_, root_, project(project_name), session_id, source);
    }

    json agent_row(const std::string& id) const {
        const auto r = kiv({"agents", "--json"});
        for (const auto& row : json::parse(r.out)) {
            if (row["agent"] == id) return row;
        }
        // A null value means no such agent. It is no object and equals no string, so callers'
        // checks fail instead of throwing.
        return json();
    }

    bool wait_for_state(const std::string& id, const std::string& state, const std::string& ended = "") const {
        // Asks kiv again after each pause of 100 ms until the row matches or time is up. Both
        // words must stand in the same row; an empty ended leaves that field unchecked. A steady
        // clock keeps the limit right if the system time is changed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < give_up) {
            const auto row = agent_row(id);
            if (row.is_object() && row["state"] == state && (ended.empty() || row["ended"] == ended)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    AgentHome home_;
    fs::path markets_;
    fs::path root_;
};

TEST_F(PluginHost, SessionsOfTwoProjectsAndTwoInOneAreThreeAgentsThatTalk) {
    auto api = start("api", "5d0c6f9e-0001-4000-8000-000000000001");
    auto web = start("web", "5d0c6f9e-0002-4000-8000-000000000002");
    // The first id is awaited before the second session of this project starts, so it is certain
    // which one is "api" and which "api-2". web has its project to itself and needs no such order.
    const std::string api_id = api->agent();
    ASSERT_EQ(api_id, "api");
    auto api2 = start("api", "5d0c6f9e-0003-4000-8000-000000000003");
    EXPECT_EQ(web->agent(), "web");
    EXPECT_EQ(api2->agent(), "api-2");
    for (const char* id : {"api", "web", "api-2"}) {
        ASSERT_TRUE(wait_for_state(id, "listening")) << id << "\n" << api->host().err() << api2->host().err();
    }
    EXPECT_EQ(agent_row("api")["session_id"], "5d0c6f9e-0001-4000-8000-000000000001");

    EXPECT_EQ(kiv({"send", "web", "from api", "--from", "api"}).status, 0);
    EXPECT_EQ(kiv({"send", "api", "two\nlines", "--from", "web"}).status, 0);
    EXPECT_EQ(kiv({"send", "api-2", "hello neighbour", "--from", "api"}).status, 0);
    ASSERT_TRUE(web->wait_for_monitor_line(msg_event("api", "from api")));
    ASSERT_TRUE(api->wait_for_monitor_line(msg_event("web", "two<br>lines")));
    ASSERT_TRUE(api2->wait_for_monitor_line(msg_event("api", "hello neighbour")));
    // Exactly one copy may arrive. The zero for api is checked only after api2 has printed the
    // message.
    EXPECT_EQ(web->monitor_lines_with(msg_event("api", "from api")), 1u);
    EXPECT_EQ(api->monitor_lines_with(msg_event("api", "hello neighbour")), 0u);

    // An ended session signs off; mail sent afterwards waits for its return.
    ASSERT_TRUE(api->end());
    EXPECT_TRUE(wait_for_state("api", "gone", "signed-off"));
    // Sending to an agent that is gone still succeeds; the word "queued" on the error output tells
    // the sender that delivery has to wait.
    const auto queued = kiv({"send", "api", "while you were out", "--from", "web"});
    EXPECT_EQ(queued.status, 0);
    EXPECT_NE(queued.err.find("queued"), std::string::npos) << queued.err;

    // The same session resumed is the same agent, and gets what waited.
    auto resumed = start("api", "5d0c6f9e-0001-4000-8000-000000000001", "resume");
    EXPECT_EQ(resumed->agent(), "api");
    EXPECT_TRUE(resumed->wait_for_monitor_line(msg_event("web", "while you were out")));
    EXPECT_TRUE(wait_for_state("api", "listening"));
}

// What every session pays: the host's own projection of the plugin's always-on context, plus the
// SessionStart hook's lines, which the projection leaves out, at the same four bytes a token.
TEST_F(PluginHost, AlwaysOnContextStaysUnder150Tokens) {
    const auto details = claude({"plugin", "details", "vyr@tolvek"});
    ASSERT_EQ(details.status, 0) << details.err;
    const std::string marker = "Always-on:   ~";
    const auto at = details.out.find(marker);
    ASSERT_NE(at, std::string::npos) << details.out;
    const int projected = std::stoi(details.out.substr(at + marker.size()));
    auto session = start("api", "cost-1");
    ASSERT_EQ(session->agent(), "api");
    std::size_t hook_bytes = 0;
    for (std::size_t from = 0; (from = session->host().out().find("context: ", from)) != std::string::npos;) {
        const auto end = session->host().out().find('\n', from);
        // The 9 characters of "context: " are left out and the line feed is counted. For "context:
        // abc" at position 0, end is 12, so 12 - 0 - 9 + 1 = 4 bytes.
        hook_bytes += end - from - 9 + 1;
        from = end;
    }
    // Rounds up: 4 bytes make 1 token, 5 bytes make 8 / 4 = 2.
    const int hook_tokens = static_cast<int>((hook_bytes + 3) / 4);
    EXPECT_LT(projected + hook_tokens, 150) << "projected " << projected << ", hook " << hook_tokens;
    RecordProperty("always_on_tokens", projected + hook_tokens);
}

// Words of a command as a shell splits them: quotes group, and are removed.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word because an empty pair of quotes is a word too, though it adds no
    // character. Quotes may also sit inside a word: a"b c"d gives the one word ab cd. A backslash
    // is an ordinary character here.
    bool in_word = false;
    char quote = 0;
    for (const char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// Every command the skill teaches is one the installed kiv takes: none is refused as a usage error.
TEST_F(PluginHost, EveryCommandOfTheSkillIsOneTheInstalledKivTakes) {
    const std::string skill = slurp(root_ / "skills" / "kiv" / "SKILL.md");
    std::size_t commands = 0;
    for (std::size_t at = 0; (at = skill.find("`kiv ", at)) != std::string::npos;) {
        // With backticks at 0 and 14 around kiv send X hi, the 13 characters from position 1 are
        // taken. The search goes on behind the closing backtick, so it cannot pass for an opening
        // one.
        const auto end = skill.find('`', at + 1);
        std::string command = skill.substr(at + 1, end - at - 1);
        at = end + 1;
        for (const auto& [placeholder, id] : {std::pair{"ME", "api"}, std::pair{"X", "web"}}) {
            // Replaces the letters wherever they occur, even inside a longer word. Neither "api"
            // nor "web" contains ME or X, so no replacement is replaced again.
            for (auto p = command.find(placeholder); p != std::string::npos; p = command.find(placeholder, p + 1)) {
                command.replace(p, std::string(placeholder).size(), id);
            }
        }
        auto words = shell_words(command);
        words.erase(words.begin());
        const auto r = kiv(words);
        // Only status 2 counts. No session runs here, so a correctly written command may still
        // fail for want of an agent.
        EXPECT_NE(r.status, 2) << command << "\n" << r.err;
        ++commands;
    }
    // Without a lower bound the test would pass on a skill text in which no command is found.
    EXPECT_GE(commands, 8u);
}

TEST_F(PluginHost, SessionsStartingAtOnceInOneProjectGetDistinctAgents) {
    std::vector<std::unique_ptr<Session>> sessions;
    // All four start before the first agent() call, so their hooks can overlap. Which session gets
    // which id is open, hence the comparison as a set; a shared id or an empty answer would make
    // the set differ.
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(start("tool", "race-" + std::to_string(i)));
    }
    std::set<std::string> ids;
    for (auto& session : sessions) ids.insert(session->agent());
    EXPECT_EQ(ids, (std::set<std::string>{"tool", "tool-2", "tool-3", "tool-4"}));
    for (const auto& id : ids) EXPECT_TRUE(wait_for_state(id, "listening")) << id;
}

TEST_F(PluginHost, ASessionKilledWithoutItsHookLeavesACrashedAgentThatPruneRemoves) {
    auto session = start("web", "killed-1");
    ASSERT_EQ(session->agent(), "web");
    ASSERT_TRUE(wait_for_state("web", "listening"));
    session->host().kill();
    session->host().wait_exit(kWaitMs);
    EXPECT_TRUE(wait_for_state("web", "gone", "crashed"));
    const auto pruned = kiv({"prune"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("forgot web"), std::string::npos) << pruned.out;
}

TEST_F(PluginHost, AnUpdateHandsTheRunningAgentToTheNewInstallAndLosesNoMessage) {
    auto session = start("api", "update-1");
    ASSERT_EQ(session->agent(), "api");
    ASSERT_TRUE(wait_for_state("api", "listening"));

    // A copy of kiv is another program for the hand-off, as a newer build is.
    const fs::path newer = home_.profile() / "newer-kiv";
    fs::copy_file(kiv_path(), newer);
    assemble(markets_, kNextVersion, newer);
    std::atomic<bool> sending = true;
    std::atomic<int> sent = 0;
    std::thread sender([&] {
        // Sends at least ten notes however quickly the update is done, unless a send fails. sent
        // grows only after a success, so notes 0 to sent - 1 are exactly those kiv accepted.
        while (sending || sent < 10) {
            if (kiv({"send", "api", "note " + std::to_string(sent), "--from", "web"}).status != 0) break;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto updated = claude({"plugin", "update", "vyr@tolvek"});
    // Until join() the checks are EXPECT: an ASSERT would return with the thread still joinable,
    // and destroying it then terminates the whole test program.
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    const fs::path new_root = install_path();
    EXPECT_NE(new_root, root_);
    EXPECT_TRUE(session->host().wait_for_err("HANDOFF:api target=" + platform::path_to_utf8(new_root / "kiv"), kWaitMs))
        << session->host().err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sending = false;
    sender.join();
    for (int i = 0; i < sent; ++i) {
        EXPECT_TRUE(session->wait_for_monitor_line(msg_event("web", "note " + std::to_string(i)))) << i;
    }
    EXPECT_TRUE(wait_for_state("api", "listening"));
}

}  // namespace
}  // namespace vyr::test
