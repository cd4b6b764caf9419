// `kiv agents`: every agent of the home for a person and for a script, run as a real child process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/kivery.h"
#include "common/registry.h"
#include "common/types.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

// Sets up homes in known states, runs the listing on them and compares the table and the JSON with
// what the test itself knows or reads from the agents' records. The states covered are a missing
// or empty home, agents that listen, one that only received mail, one that was stopped, and a
// registry overwritten with garbage. Agents are waited for until they listen before anything is
// listed, since their addresses and sessions are compared afterwards. Table text is split by
// lines_of and then cells_of, so most checks do not depend on column widths.
const std::string kHeader = "ID  STATE  PID  STARTED  LAST ACTIVE  QUEUED  PULSES  NEXT PULSE  PROJECT\n";
// The long form adds ADDRESS, MODE and SESSION to the short one. Both constants have two spaces
// between headings, so a real line matches them literally only while no value is wider than its
// heading.
const std::string kLongHeader =
    "ID  STATE  PID  ADDRESS  MODE  STARTED  LAST ACTIVE  QUEUED  PULSES  NEXT PULSE  SESSION  PROJECT\n";

// The cells of a table line: separated by runs of two or more spaces.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    // Two spaces are the least that separate cells, so a single space stays inside one: "LAST
    // ACTIVE" and "5m ago" are one cell each. The regex needs a name because the token iterator
    // keeps pointing to it.
    const std::regex gap(" {2,}");
    // Index -1 asks for the text between the matches. An empty cell would merge with the gaps
    // around it and shift the rest, which is why the expected rows have "-" for a missing value.
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) cells.push_back(*it);
    return cells;
}

// Only lines closed by a newline are returned: "a\nb" gives just "a". A last table line without
// its newline would therefore show up as a wrong line count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The missing directory and the existing empty one go through the same checks; only the note on
// standard error differs.
TEST(KivAgents, AnEmptyOrMissingHomeListsNoAgentAndIsNotCreated) {
    TempDir dir;
    for (const fs::path& home : {dir.path() / "missing", dir.path()}) {
        const KivOptions options{{{"VYR_HOME", platform::path_to_utf8(home)}}, std::nullopt, "", std::nullopt};
        const auto table = run_kiv({"agents"}, options);
        EXPECT_EQ(table.status, 0);
        // VYR_HOME chose the home, so the table names it.
        EXPECT_EQ(table.err, "kiv: home " + platform::path_to_utf8(home) + " (from VYR_HOME" +
                                 (home == dir.path() ? ")" : "; it does not exist yet)") + "\n");
        EXPECT_EQ(table.out, kHeader);
        const auto json = run_kiv({"agents", "--json"}, options);
        EXPECT_EQ(json.status, 0);
        // With --json the note about the home is left out, and an empty home still gives an array,
        // so a script can parse the output in either case.
        EXPECT_EQ(json.err, "");
        EXPECT_EQ(json.out, "[]\n");
    }
    // Checked after both rounds, so that neither the table nor the JSON run may leave a directory
    // or a file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(KivAgents, TwoRunningAgentsAndOneThatOnlyHasMail) {
    AgentHome home;
    auto alpha = home.start_poll("alpha");
    auto beta = home.start_poll("beta");
    ASSERT_TRUE(wait_until_listening("alpha", 30000)) << alpha->err();
    ASSERT_TRUE(wait_until_listening("beta", 30000)) << beta->err();
    // gamma never runs: --new-agent lets the message go to an id that is not known yet. This gives
    // the row with one queued message but no pid, address or session.
    ASSERT_EQ(run_kiv({"send", "gamma", "hello", "--from", "alpha", "--new-agent"}, home.options()).status, 0);
    // The later pulse is added first, so a listing that showed the first one added instead of the
    // earliest would fail.
    ASSERT_TRUE(kiv::add_pulse("alpha", 1900000000, "later"));
    ASSERT_TRUE(kiv::add_pulse("alpha", 1800000000, "sooner"));
    const fs::path kivery = common::kivery_dir();

    const auto r = run_kiv({"agents", "--long"}, home.options());
    EXPECT_EQ(r.status, 0);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The header is compared by cells, because long values such as addresses widen the columns.
    // The constant's final newline is cut off, as lines_of has already removed it from the output.
    EXPECT_EQ(cells_of(lines[0]), cells_of(kLongHeader.substr(0, kLongHeader.size() - 1)));
    const auto session = [](const std::string& id) { return common::read_info_record(id).value().session_id; };
    // Started and last active a moment ago; the next pulse months away. "*" stands for those.
    const std::vector<std::vector<std::string>> rows = {
        {"alpha", "listening", std::to_string(alpha->pid()), common::lookup_address("alpha", kivery).value(), "msg",
         "*", "*", "0", "2", "*", session("alpha"), "work"},
        {"beta", "listening", std::to_string(beta->pid()), common::lookup_address("beta", kivery).value(), "msg",
         "*", "*", "0", "0", "-", session("beta"), "work"},
        {"gamma", "gone", "-", "-", "-", "-", "*", "1", "0", "-", "-", "-"},
    };
    // regex_match must cover the whole cell, so this takes at most single-digit minutes: "9m ago"
    // passes and "12m ago" does not.
    const std::regex recent(R"(now|\d+s ago|\dm ago)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto cells = cells_of(lines[i + 1]);
        // The counts must agree before the loop indexes both rows with the same k.
        ASSERT_EQ(cells.size(), rows[i].size()) << lines[i + 1];
        for (std::size_t k = 0; k < cells.size(); ++k) {
            // A "*" in column 9, NEXT PULSE, must be a distance in days ahead; a "*" elsewhere, in
            // STARTED or LAST ACTIVE, must be recent. All other cells are compared literally.
            if (rows[i][k] != "*") EXPECT_EQ(cells[k], rows[i][k]) << lines[i + 1];
            else if (k == 9) EXPECT_TRUE(std::regex_match(cells[k], std::regex(R"(in \d+d)"))) << lines[i + 1];
            else EXPECT_TRUE(std::regex_match(cells[k], recent)) << lines[i + 1];
        }
    }
    // Every column starts at the same place on every line.
    for (const std::string& heading : {"STATE", "PID", "ADDRESS", "QUEUED", "NEXT PULSE", "SESSION"}) {
        const auto column = lines[0].find(heading);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_NE(lines[i][column], ' ') << heading << " in " << lines[i];
            // With alpha as the widest id, STATE starts at column 7 and columns 5 and 6 must be
            // blank on every line. ID is not in the list of headings: it starts at 0, and column -
            // 2 would wrap around.
            EXPECT_EQ(lines[i].substr(column - 2, 2), "  ") << heading << " in " << lines[i];
        }
    }

    const auto json_run = run_kiv({"agents", "--json"}, home.options());
    EXPECT_EQ(json_run.status, 0);
    EXPECT_EQ(json_run.err, "");
    // ordered_json keeps the keys as they were written, which the comparison of their order below
    // needs; plain nlohmann::json would sort them.
    const auto json = nlohmann::ordered_json::parse(json_run.out);
    ASSERT_EQ(json.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& item : json[0].items()) keys.push_back(item.key());
    // The full list is fixed, so adding, dropping or moving a key fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "state", "ended", "pid", "address", "mode", "started_at",
                                              "started_time", "last_active_at", "last_active_time", "queued",
                                              "pulses", "next_pulse_at", "next_pulse_time", "session_id", "project",
                                              "projects", "id", "started", "next_pulse", "next_pulse_local"}));
    EXPECT_EQ(json[0]["pid"], alpha->pid());
    EXPECT_EQ(json[0]["next_pulse_at"], 1800000000);
    EXPECT_EQ(json[0]["next_pulse_time"], common::local_iso_time(1800000000));
    // The same instant is also given under a second pair of keys, and both pairs must agree.
    EXPECT_EQ(json[0]["next_pulse"], 1800000000);
    EXPECT_EQ(json[0]["next_pulse_local"], common::local_iso_time(1800000000));
    EXPECT_EQ(json[0]["started"], common::read_info_record("alpha").value().started);
    EXPECT_EQ(json[0]["projects"], nlohmann::ordered_json::array({"work"}));
    // A copy, so that the two time-dependent keys can be removed and the rest compared as one
    // object. Values that gamma lacks must be present as null, except projects, which is an empty
    // array.
    auto gamma = json[2];
    ASSERT_TRUE(gamma["last_active_at"].is_number());
    gamma.erase("last_active_at");
    gamma.erase("last_active_time");
    EXPECT_EQ(gamma, (nlohmann::ordered_json{{"agent", "gamma"}, {"state", "gone"}, {"ended", nullptr},
                                             {"pid", nullptr}, {"address", nullptr}, {"mode", nullptr},
                                             {"started_at", nullptr}, {"started_time", nullptr}, {"queued", 1},
                                             {"pulses", 0}, {"next_pulse_at", nullptr},
                                             {"next_pulse_time", nullptr}, {"session_id", nullptr},
                                             {"project", nullptr}, {"projects", nlohmann::ordered_json::array()},
                                             {"id", "gamma"}, {"started", nullptr}, {"next_pulse", nullptr},
                                             {"next_pulse_local", nullptr}}));

    // A stopped agent is gone; its perch and last pid stay.
    ASSERT_EQ(run_kiv({"stop", "beta"}, home.options()).status, 0);
    ASSERT_EQ(beta->wait_exit(30000), 0) << beta->err();
    // Windows keeps an ended process queryable while a handle to it is open, as the child's is.
    const std::uint32_t beta_pid = beta->pid();
    // The pid was copied first because beta cannot be asked once it is reset.
    beta.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Running out of time is not reported here; the check for "gone" below would then fail.
    while (platform::process_alive(beta_pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto after = nlohmann::ordered_json::parse(run_kiv({"agents", "--json"}, home.options()).out);
    EXPECT_EQ(after[1]["state"], "gone");
    EXPECT_EQ(after[1]["ended"], "stopped");
    EXPECT_EQ(after[1]["pid"], beta_pid);
    EXPECT_EQ(after[1]["address"], nullptr);
    // alpha was not stopped, so its entry shows that stopping beta changed only beta's state.
    EXPECT_EQ(after[0]["state"], "listening");
}

// A registry that is no database hides every address: the listing says so once, in one line, rather
// than show a listening agent as busy without a word.
TEST(KivAgents, AnUnreadableRegistryIsNamedOnceInOneLine) {
    AgentHome home;
    auto alpha = home.start_poll("alpha");
    auto beta = home.start_poll("beta");
    // Both agents must have finished registering before the file is overwritten.
    ASSERT_TRUE(wait_until_listening("alpha", 30000)) << alpha->err();
    ASSERT_TRUE(wait_until_listening("beta", 30000)) << beta->err();
    const fs::path registry = common::kivery_dir() / ".registry";
    // SQLite can read newer pages from the -wal file, which could hide the damage to the main
    // file. The suffix is joined through native(), since operator/ would make it a separate path
    // component.
    for (const char* side : {"-wal", "-shm"}) fs::remove(fs::path(registry.native() + fs::path(side).native()));
    // The content must be wrong, not absent: SQLite takes a file of zero length for a new, empty
    // database and would report no error.
    spit(registry, std::string(4096, 'g'));
    for (const auto& args : {std::vector<std::string>{"agents"}, std::vector<std::string>{"agents", "--json"}}) {
        const auto r = run_kiv(args, home.options());
        EXPECT_EQ(r.status, 0);
        // The table also names the home chosen by VYR_HOME, on a line of its own.
        const std::string line = "kiv: warning: cannot read the agent registry " + platform::path_to_utf8(registry) +
                                 ": file is not a database; agents that listen show as busy\n";
        EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
        // Two agents are affected, so a warning printed per agent would be counted twice here.
        EXPECT_EQ(count_of(r.err, "warning"), 1u) << r.err;
    }
    alpha->kill();
    beta->kill();
}

// An argument that is no valid agent id and a misspelled option both end with status 2, with the
// message on standard error and nothing on standard output that a script could take for a listing.
TEST(KivAgents, UsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"agents", "a/b"}, {"agents", "--jsn"}}) {
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
}  // namespace vyr::test
