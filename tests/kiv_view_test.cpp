// What kiv shows people: pulse numbers and relative times, the roster of the home, help, version,
// completion scripts, the manual page and colour. Run as real child processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/kivery.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/pulse_cancel.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

// The list comes in by value, so the caller's own list stays as it was and calls can nest:
// with(with({"pulse", "add"}, when), {"wake"}) puts the time option in the middle and the message
// last.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(KivView, PulseAddWarnsOfAPastAtAndRefusesAnInBeyondTenYears) {
    // The pairs sit on either side of the limit: 3653d is stored, one second more is refused. A
    // negative --in is stored without a word, while a past --at is stored with a warning.
    // 9223372036854775807 is the largest signed 64-bit number, so it has to be refused as too far
    // instead of wrapping round when the present time is added.
    const struct {
        std::vector<std::string> when;
        int status;
        std::string err_start;  // the whole of standard error starts with it ("" : standard error is empty)
        bool stored;
    } cases[] = {
        {{"--at", "2026-01-01T00:00Z"}, 0, "kiv: --at is ", true},
        {{"--at", "0"}, 0, "kiv: --at is ", true},
        {{"--in", "-3d"}, 0, "", true},
        {{"--in", "3653d"}, 0, "", true},
        {{"--in", "3653d1s"}, 2,
         "kiv: --in 3653d1s is more than 10 years away (at most 3653d); use --at for a date that far\n", false},
        {{"--in", "9223372036854775807"}, 2, "kiv: --in 9223372036854775807 is more than 10 years away", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.when));
        // A fresh home for each case, because the count below must come from this run alone. A
        // pulse left over from an earlier case would make a refused add look stored.
        SandboxHome home;
        const auto r = run_kiv(with(with({"pulse", "add", "a", "--new-agent"}, c.when), {"wake"}));
        EXPECT_EQ(r.status, c.status);
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // Only the start is compared, since what follows depends on the clock.
            EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        }
        // This picks out the past --at cases: status 0 together with a warning. The age in the
        // middle of the line grows from day to day, so just its two ends are fixed.
        if (c.status == 0 && !c.err_start.empty()) {
            EXPECT_TRUE(r.err.ends_with(" ago; it will fire at once\n")) << r.err;
        }
        // The first part of the result is the list of pulses. A refused add must leave it empty,
        // so the checks have to come before the write.
        EXPECT_EQ(kiv::load_pulse_file(kiv::pulse_file_path("a")).first.size(), c.stored ? 1u : 0u);
        // Standard output confirms a stored pulse and stays empty on a refusal, so a script can
        // rely on either sign.
        EXPECT_EQ(r.out.empty(), !c.stored) << r.out;
    }
}

// A number names one pulse even when a twin has the same text and time: #3 goes and #4 stays. A
// time with a message may name several, so 100 with "stand up" removes both twins.
TEST(KivView, PulseCancelByNumberRemovesExactlyOneAndFiltersCombine) {
    // Numbered as added: #1 the later stand-up, #2 review, #3 and #4 twins due at 100.
    const std::vector<kiv::PulseEntry> planted{{"stand up", 300}, {"review", 200}, {"stand up", 100}, {"stand up", 100}};
    // Finding nothing is status 1 and leaves the pulses alone, while a malformed or contradictory
    // request is status 2.
    const std::string no_match = "kiv: no pending pulse of a matched; nothing removed\n";
    // Each case gives the filters, the status, standard output, standard error and the pulses that
    // must remain. The time 1970-01-01T00:05:00Z is 5 * 60 = 300 seconds after the epoch, so with
    // "stand up" it meets #1 and not the twins at 100.
    const std::vector<PulseCancelCase> cases = {
        {{"#1"}, 0, "removed pulse #1 of a, due {due:300}: stand up\n", "",
         {{"review", 200}, {"stand up", 100}, {"stand up", 100}}},
        {{"#3"}, 0, "removed pulse #3 of a, due {due:100}: stand up\n", "",
         {{"stand up", 300}, {"review", 200}, {"stand up", 100}}},
        {{"--number", "2"}, 0, "removed pulse #2 of a, due {due:200}: review\n", "",
         {{"stand up", 300}, {"stand up", 100}, {"stand up", 100}}},
        {{"-n", "2", "--message", "review"}, 0, "removed pulse #2 of a, due {due:200}: review\n", "",
         {{"stand up", 300}, {"stand up", 100}, {"stand up", 100}}},
        {{"100", "--message", "stand up"}, 0,
         "removed pulse #3 of a, due {due:100}: stand up\nremoved pulse #4 of a, due {due:100}: stand up\n", "",
         {{"stand up", 300}, {"review", 200}}},
        {{"1970-01-01T00:05:00Z", "--message", "stand up"}, 0, "removed pulse #1 of a, due {due:300}: stand up\n", "",
         {{"review", 200}, {"stand up", 100}, {"stand up", 100}}},
        // Both filters must hold: no pulse due at 200 says "stand up", and #2 is not a stand-up.
        {{"200", "--message", "stand up"}, 1, "", no_match, planted},
        {{"#2", "--message", "stand up"}, 1, "", no_match, planted},
        {{"#5"}, 1, "", "kiv: a has no pending pulse #5 (kiv pulse list a shows the numbers); nothing removed\n",
         planted},
        {{"#0"}, 2, "",
         "kiv: a pulse number is # and a whole number from 1, as pulse list shows it, not \"#0\"\n", planted},
        {{"#x"}, 2, "",
         "kiv: a pulse number is # and a whole number from 1, as pulse list shows it, not \"#x\"\n", planted},
        {{"#1", "-n", "1"}, 2, "", "kiv: give the pulse number once, as #N or --number N\n", planted},
        {{"#1", "--all"}, 2, "", "kiv: pulse cancel --all takes no other filter\n", planted},
        {{"--message", "review", "--all"}, 2, "", "kiv: pulse cancel --all takes no other filter\n", planted},
    };
    // What remains is written out for each case as counted from the full planted list, so every
    // case has to start from that list again and not from what the previous one left.
    expect_pulse_cancel_cases(planted, cases);
}

TEST(KivView, PulseAddAndCancelAnswerInJson) {
    SandboxHome home;
    // 4102444800 is 2100-01-01T00:00Z in epoch seconds, the same moment as the --at below. The due
    // time therefore cannot tell the two pulses apart, and only the order of adding makes this one
    // #1.
    ASSERT_TRUE(kiv::add_pulse("a", 4102444800, "later"));
    const auto added = run_kiv({"pulse", "add", "a", "--at", "2100-01-01T00:00Z", "earlier", "--json"});
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.err, "");
    // ordered_json keeps members in the order they were printed and compares them in that order,
    // so the order of the keys is checked too. Four values appear under two names each: agent and
    // id, number and serial, due_at and epoch, due_time and due. Dropping either name breaks this
    // test.
    const auto pulse = nlohmann::ordered_json::parse(added.out);
    // The agent's second pulse: #2, though due at the same second as the first.
    EXPECT_EQ(pulse, (nlohmann::ordered_json{{"agent", "a"},
                                             {"number", 2},
                                             {"due_at", 4102444800},
                                             {"due_time", common::local_iso_time(4102444800)},
                                             {"message", "earlier"},
                                             {"serial", 2},
                                             {"id", "a"},
                                             {"epoch", 4102444800},
                                             {"due", common::local_iso_time(4102444800)}}));

    const auto cancelled = run_kiv({"pulse", "cancel", "a", "#2", "--json"});
    EXPECT_EQ(cancelled.status, 0);
    EXPECT_EQ(cancelled.err, "");
    const auto report = nlohmann::ordered_json::parse(cancelled.out);
    EXPECT_EQ(report["agent"], "a");
    EXPECT_EQ(report["removed"], 1);
    // An assertion, because the lines after it index the first element.
    ASSERT_EQ(report["pulses"].size(), 1u);
    EXPECT_EQ(report["pulses"][0]["number"], 2);
    // #2 names the pulse added second, whatever the due order: "later" (#1) stays.
    EXPECT_EQ(kiv::load_pulse_file(kiv::pulse_file_path("a")).first,
              (std::vector<kiv::PulseEntry>{{"later", 4102444800, 1}}));
    EXPECT_EQ(report["pulses"][0]["message"], "earlier");
    EXPECT_EQ(report["pulses"][0]["serial"], 2);
}

// Waits until the system no longer reports the process alive (Windows keeps an ended process
// queryable while a handle to it is open).
bool process_vanishes(std::uint32_t pid) {
    // The steady clock is used so that a change of the system time can neither cut the wait short
    // nor stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop ends either because the process is gone or because 30 seconds have passed, so the
    // question is put once more to tell the two apart.
    return !platform::process_alive(pid);
}

nlohmann::ordered_json roster(const AgentHome& home, const std::vector<std::string>& extra = {}) {
    // The home's options point the child at the test's own home, so agents of the person running
    // the tests do not show up.
    const auto r = run_kiv(with({"agents", "--json"}, extra), home.options());
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out);
}

// Three agents end in three ways, one keeps running and one only ever gets mail. The roster must
// tell them apart afterwards, and its filters are then tried on the same home, as starting the
// agents is the slow part.
TEST(KivView, TheRosterTellsHowEachGoneAgentEnded) {
    AgentHome home;
    // Taken before the first start. Together with the reading after the last exit it brackets
    // every started_at checked below, without assuming how long the processes need.
    const auto before = common::unix_seconds_now();
    auto crashed = home.start_poll("crashed");
    auto stopped = home.start_poll("stopped");
    auto signed_off = home.start_poll("signedoff");
    auto running = home.start_poll("running", {"--live", "--session-id", "host-session-7"});
    // All four must be listening before any is ended, or an agent could be gone before it had
    // reached the state the roster is meant to report on.
    for (const char* id : {"crashed", "stopped", "signedoff", "running"}) {
        ASSERT_TRUE(wait_until_listening(id, 30000)) << id;
    }
    // Sending with --new-agent creates an agent that has mail but was never run, hence the null
    // started_at and session_id expected of it further down.
    ASSERT_EQ(run_kiv({"send", "mailonly", "hello", "--new-agent"}, home.options()).status, 0);

    // The number is read while the handle still exists, because the reset below destroys it.
    const std::uint32_t crashed_pid = crashed->pid();
    // A kill gives the process no chance to note how it ended, and that is what the roster has to
    // show as crashed.
    crashed->kill();
    ASSERT_TRUE(crashed->wait_exit(30000).has_value());
    // Letting go of the handle matters on Windows, where process_vanishes would otherwise wait its
    // full 30 seconds and fail.
    crashed.reset();
    ASSERT_EQ(run_kiv({"stop", "stopped"}, home.options()).status, 0);
    // wait_exit returns an empty optional on a timeout, and that is not equal to 0, so this one
    // line catches both a process that hangs and one that ends with an error.
    ASSERT_EQ(stopped->wait_exit(30000), 0) << stopped->err();
    const std::uint32_t stopped_pid = stopped->pid();
    stopped.reset();
    fs::create_directories(home.work() / ".claude");
    // The file that ends the third agent is looked for in its working folder and carries the
    // agent's id in its name. The poll must notice it by itself and end with status 0.
    spit(home.work() / ".claude" / "signedoff-signoff.md", "bye");
    ASSERT_EQ(signed_off->wait_exit(30000), 0) << signed_off->err();
    const std::uint32_t signed_off_pid = signed_off->pid();
    signed_off.reset();
    // The roster is read only when the system has stopped reporting these three, since a process
    // still visible could pass for a running agent.
    for (const auto pid : {crashed_pid, stopped_pid, signed_off_pid}) ASSERT_TRUE(process_vanishes(pid));
    const auto after = common::unix_seconds_now();

    const auto all = roster(home);
    // The sign-off was forwarded to the companion signedoff-psyche, which only has mail.
    ASSERT_EQ(all.size(), 6u) << all.dump(2);
    // The rows are compared by position, so this table is in the order of the roster, sorted by
    // id. A nullptr here becomes a JSON null: the agent is gone with no known end, or it is still
    // running.
    const struct {
        std::string agent;
        std::string state;
        nlohmann::ordered_json ended;
    } expected[] = {
        {"crashed", "gone", "crashed"},          {"mailonly", "gone", nullptr},
        {"running", "listening", nullptr},       {"signedoff", "gone", "signed-off"},
        {"signedoff-psyche", "gone", nullptr},   {"stopped", "gone", "stopped"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].agent);
        EXPECT_EQ(all[i]["agent"], expected[i].agent);
        EXPECT_EQ(all[i]["id"], expected[i].agent);
        EXPECT_EQ(all[i]["state"], expected[i].state);
        EXPECT_EQ(all[i]["ended"], expected[i].ended);
        EXPECT_EQ(all[i]["last_active_at"].is_null(), false);
        // A start time is demanded of agents that ran. The two with mail only are gone with a null
        // end, so they fail both halves of the condition and are left out.
        if (all[i]["ended"] != nullptr || all[i]["state"] != "gone") {
            // An assertion, because reading a null as a number on the next lines would throw.
            ASSERT_TRUE(all[i]["started_at"].is_number()) << all[i].dump();
            EXPECT_GE(all[i]["started_at"].get<std::int64_t>(), before);
            EXPECT_LE(all[i]["started_at"].get<std::int64_t>(), after);
            EXPECT_EQ(all[i]["started_time"], common::local_iso_time(all[i]["started_at"].get<std::int64_t>()));
        }
    }
    // Index 2 is the running agent and index 1 the one with mail only, by the sorted order above.
    EXPECT_EQ(all[2]["session_id"], "host-session-7");
    // The child may report its folder with links resolved, so the expected path is made canonical
    // as well, then written with forward slashes as on every platform.
    EXPECT_EQ(all[2]["project"], common::slash_path(platform::canonical_path(home.work()).value_or(home.work())));
    EXPECT_EQ(all[1]["started_at"], nullptr);
    EXPECT_EQ(all[1]["session_id"], nullptr);

    // Filters: ids, states (a gone agent matches gone and its end), ids only.
    const struct {
        // States add up, whether joined by a comma or given in two options, but ids and states
        // must both hold: running with --state gone prints nothing and is still status 0. An
        // unknown id is status 1, yet the ids that were found are printed. Output follows the
        // roster's order, so asking for running and crashed prints crashed first.
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } filters[] = {
        {{"--state", "crashed", "-q"}, 0, "crashed\n", ""},
        {{"--state", "gone", "-q"}, 0, "crashed\nmailonly\nsignedoff\nsignedoff-psyche\nstopped\n", ""},
        {{"--state", "stopped,listening", "-q"}, 0, "running\nstopped\n", ""},
        {{"--state", "signed-off", "--state", "busy", "-q"}, 0, "signedoff\n", ""},
        {{"running", "crashed", "-q"}, 0, "crashed\nrunning\n", ""},
        {{"running", "nobody", "-q"}, 1, "running\n", "kiv: no agent nobody in this home\n"},
        {{"running", "--state", "gone", "-q"}, 0, "", ""},
        {{"--state", "asleep"}, 2, "",
         "kiv: --state must be listening, busy, gone, stopped, signed-off or crashed, not \"asleep\"\n"},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(testing::PrintToString(f.args));
        const auto r = run_kiv(with({"agents"}, f.args), home.options());
        EXPECT_EQ(r.status, f.status);
        EXPECT_EQ(r.out, f.out);
        EXPECT_EQ(r.err, f.err);
    }
}

// The cells of a table line: separated by runs of two or more spaces.
std::vector<std::string> cells_of(const std::string& line) {
    std::vector<std::string> cells;
    // A single space belongs to the cell, as in "LAST ACTIVE" or "5s ago". An empty cell would
    // melt into the gap and shift the columns after it, which is why the table has to print "-"
    // for a missing value.
    const std::regex gap(" {2,}");
    // The index -1 asks for the pieces between the matches instead of the matches themselves.
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) cells.push_back(*it);
    return cells;
}

TEST(KivView, TheRosterTableShowsRelativeTimesAndNamesTheHome) {
    AgentHome home;
    auto alpha = home.start_poll("alpha", {"--live"});
    ASSERT_TRUE(wait_until_listening("alpha", 30000)) << alpha->err();
    // Two hours ahead, so it stays pending during the test and the table shows a time still to
    // come.
    ASSERT_TRUE(kiv::add_pulse("alpha", kiv::now_secs() + 7200, "later"));
    // An overdue pulse only on an agent that is not running: a running loop fires it at once.
    fs::create_directories(home.home() / "kivery" / "beta");
    // The folder made above is enough for beta to be listed. Second 1000 after the epoch lies
    // decades back, so the pulse shows as overdue by a number of days.
    ASSERT_TRUE(kiv::add_pulse("beta", 1000, "long overdue"));
    const auto r = run_kiv({"agents"}, home.options());
    EXPECT_EQ(r.status, 0);
    // The line about the home goes to standard error, which keeps standard output a plain table.
    EXPECT_EQ(r.err, "kiv: home " + platform::path_to_utf8(home.home()) + " (from VYR_HOME)\n");
    std::vector<std::vector<std::string>> table;
    // Each round cuts one line up to its newline and goes on behind it. Text after the last
    // newline would not be counted, so the table has to end with one.
    for (std::size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
        table.push_back(cells_of(r.out.substr(start, end - start)));
    }
    ASSERT_EQ(table.size(), 3u) << r.out;
    EXPECT_EQ(table[0], (std::vector<std::string>{"ID", "STATE", "PID", "STARTED", "LAST ACTIVE", "QUEUED", "PULSES",
                                                  "NEXT PULSE", "PROJECT"}));
    const auto& row = table[1];
    ASSERT_EQ(row.size(), 9u) << r.out;
    EXPECT_EQ(row[0], "alpha");
    EXPECT_EQ(row[1], "listening");
    EXPECT_EQ(row[2], std::to_string(alpha->pid()));
    // The pattern leaves room for a slow machine, up to 9 minutes. It takes one digit before the
    // m, so "10m ago" would fail.
    EXPECT_TRUE(std::regex_match(row[3], std::regex(R"(now|\d+s ago|\dm ago)"))) << row[3];
    EXPECT_TRUE(std::regex_match(row[4], std::regex(R"(now|\d+s ago|\dm ago)"))) << row[4];
    EXPECT_EQ(row[6], "1");
    // The 7200 seconds have shrunk a little by the time the table is printed: after one second
    // 7199 are left, which is 1h59m. Anything from 1h50m up to 2h passes.
    EXPECT_TRUE(std::regex_match(row[7], std::regex(R"(in (1h5\dm|2h))"))) << row[7];
    EXPECT_EQ(row[8], common::slash_path(platform::canonical_path(home.work()).value_or(home.work())));
    ASSERT_EQ(table[2].size(), 9u) << r.out;
    EXPECT_TRUE(std::regex_match(table[2][7], std::regex(R"(overdue \d+d)"))) << table[2][7];
    // The number of days grows with the calendar, so it is checked by pattern and then
    // overwritten, which lets the whole row be compared at once.
    table[2][7] = "*";
    EXPECT_EQ(table[2], (std::vector<std::string>{"beta", "gone", "-", "-", "-", "0", "1", "*", "-"})) << r.out;

    // The long form adds three columns, ADDRESS, MODE and SESSION, between those of the short one.
    const auto wide = run_kiv({"agents", "-l"}, home.options());
    const auto wide_header = cells_of(wide.out.substr(0, wide.out.find('\n')));
    EXPECT_EQ(wide_header, (std::vector<std::string>{"ID", "STATE", "PID", "ADDRESS", "MODE", "STARTED", "LAST ACTIVE",
                                                     "QUEUED", "PULSES", "NEXT PULSE", "SESSION", "PROJECT"}));
    // Scripts get no home line.
    EXPECT_EQ(run_kiv({"agents", "-q"}, home.options()).err, "");
    EXPECT_EQ(run_kiv({"agents", "--json"}, home.options()).err, "");
}

TEST(KivView, KivAloneShowsTheHelpAndUnknownOptionsAreNamed) {
    const auto help = run_kiv({"--help"});
    const auto alone = run_kiv({});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.err, "");
    EXPECT_EQ(alone.out, help.out);
    // The status entries begin with a newline and two spaces to match the start of a line in the
    // list. The space after the 3 keeps a longer number such as 30 from matching.
    for (const std::string& text : {"VYR_HOME", "VYR_TRACE", "VYR_FLEET", "KIV_ID", "KIV_SESSION_ID", "NO_COLOR",
                                    "Exit status:", "\n  101", "\n  3 ", "completion"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(help.out.find("manual"), std::string::npos) << "the build's own subcommand is hidden";

    const struct {
        // A suggestion appears where a known option is close to what was typed; -x and -z get
        // none. The hint names the help of the subcommand that refused the option, so "pulse add"
        // must show up as two words.
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-x"}, "kiv: unknown option -x (see kiv --help)\n"},
        {{"--verison"}, "kiv: unknown option --verison; did you mean --version? (see kiv --help)\n"},
        {{"agents", "--jsn"}, "kiv: unknown option --jsn for agents; did you mean --json? (see kiv agents --help)\n"},
        {{"pulse", "add", "a", "--inn", "5", "m"},
         "kiv: unknown option --inn for pulse add; did you mean --in? (see kiv pulse add --help)\n"},
        {{"pulse", "list", "-z"}, "kiv: unknown option -z for pulse list (see kiv pulse list --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_kiv(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(KivView, HelpNamesWhatNumbersAndTimesAreNotText) {
    const auto poll = run_kiv({"help", "poll"});
    EXPECT_EQ(poll.status, 0);
    for (const std::string& text : {"--interval-ms MS", "--trigger-after SECONDS", "PULSE_TRIGGER", "--psyche",
                                    "working folder"}) {
        EXPECT_NE(poll.out.find(text), std::string::npos) << text << "\n" << poll.out;
    }
    const auto add = run_kiv({"help", "pulse", "add"});
    EXPECT_NE(add.out.find("--in DURATION"), std::string::npos) << add.out;
    EXPECT_NE(add.out.find("--at TIME"), std::string::npos) << add.out;
    // TEXT would be a value name that tells the reader nothing. Both help texts are joined and
    // searched together, as neither may contain it.
    for (const std::string& text : {"--interval-ms TEXT", "--trigger-after TEXT", "--in TEXT", "--at TEXT"}) {
        EXPECT_EQ((poll.out + add.out).find(text), std::string::npos) << text;
    }
}

TEST(KivView, VersionNamesTheCommitAndPlatform) {
    const auto r = run_kiv({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string platform = on_windows() ? "windows-x86_64" : "linux-x86_64";
    // The commit differs from build to build, so only its characters are checked, while the
    // version is spelled out and has to be changed here whenever the program's version changes.
    // regex_match must cover the whole output, so an extra line would fail.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(vyr v1\.10\.15 \(commit [0-9a-z.-]+, )" + platform + "\\)\n")))
        << r.out;
}

TEST(KivView, CompletionScriptsNameEverySubcommandAndOption) {
    for (const std::string shell : {"bash", "zsh", "powershell"}) {
        SCOPED_TRACE(shell);
        const auto r = run_kiv({"completion", shell});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // "agents -q" is a kiv command and not a word to complete: it prints bare ids, one on each
        // line.
        for (const std::string& word : {"poll", "agents", "send", "peek", "stop", "pulse add", "pulse cancel",
                                        "--interval-ms", "--trigger-after", "--state", "--number", "agents -q"}) {
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        }
        EXPECT_EQ(r.out.find("manual"), std::string::npos);
    }
    // An unknown shell is a usage error and prints nothing to standard output, so a shell that
    // sources the result gets no half script.
    const auto refused = run_kiv({"completion", "fish"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
}

// Runs the bash completion function for the words, the last one being completed.
std::string bash_completes(const std::vector<std::string>& words, const AgentHome& home) {
    // With bash -c, the first argument after the script becomes $0, here the path of kiv. Word 0
    // of COMP_WORDS is the command itself, as in a real completion.
    std::string line = "source <(\"$0\" completion bash); COMP_WORDS=(\"$0\"";
    // Single quotes keep an empty word and a leading # intact. A word that contains a single quote
    // itself would break the line.
    for (const auto& word : words) line += " '" + word + "'";
    // The words start at index 1, so their number is also the index of the last: for pulse and ca
    // the array has three entries and COMP_CWORD is 2. The candidates are joined by spaces, and
    // echo adds the newline even when there are none.
    line += "); COMP_CWORD=" + std::to_string(words.size()) + "; _kiv; echo \"${COMPREPLY[*]}\"";
    KivOptions options = home.options();
    options.program = "/bin/bash";
    const auto r = run_kiv({"-c", line, platform::path_to_utf8(kiv_path())}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(KivView, BashCompletesSubcommandsOptionsAndAgentIds) {
    if (on_windows()) GTEST_SKIP() << "bash runs on the Linux leg; the Windows leg checks the scripts' text";
    AgentHome home;
    fs::create_directories(home.home() / "kivery" / "alpha");
    fs::create_directories(home.home() / "kivery" / "alder");
    // Gives alpha a pending pulse, so that completing after "pulse cancel alpha" has a number to
    // offer.
    ASSERT_EQ(run_kiv({"pulse", "add", "alpha", "--in", "1h", "x"}, home.options()).status, 0);
    const struct {
        // A lone newline means no candidates. Ids come back sorted, although alpha was made before
        // alder. The pulse number arrives as \#1, because bash would take a bare # at the start of
        // a word for a comment.
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"pu"}, "pulse\n"},
        {{"pulse", "ca"}, "cancel\n"},
        {{"pulse", "cancel", "al"}, "alder alpha\n"},
        {{"agents", "--st"}, "--state\n"},
        {{"peek", "alp"}, "alpha\n"},
        {{"send", "--fr"}, "--from\n"},
        {{"completion", "z"}, "\n"},
        {{"log", "--to", "al"}, "alder alpha\n"},
        {{"send", "--from", ""}, "alder alpha\n"},
        {{"agents", "--state", "s"}, "stopped signed-off\n"},
        {{"pulse", "cancel", "alpha", ""}, "\\#1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(bash_completes(c.words, home), c.out);
    }
}

TEST(KivView, TheManualPageCoversEveryCommandVariableAndStatus) {
    const auto r = run_kiv({"manual"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(".TH KIV 1 ")) << r.out.substr(0, 100);
    // In roff a plain hyphen may be typeset as another character, so option names must be written
    // with \- to stay copyable.
    for (const std::string& text : {".SS \"kiv poll\"", ".SS \"kiv pulse add\"", ".SS \"kiv agents\"",
                                    ".SS \"kiv completion\"", ".SH ENVIRONMENT", ".B VYR_HOME", ".SH \"EXIT STATUS\"",
                                    "\\-\\-interval\\-ms"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // No line of text may start with a dot that roff would read as a request.
    for (std::size_t at = 0; (at = r.out.find("\n.", at)) != std::string::npos; ++at) {
        // The character after the dot decides: a capital starts a macro such as .SH, a backslash a
        // comment, and of the lower-case requests just nf, fi and br are allowed. A dot at the
        // very end is no trouble, as indexing a string at its size gives a null character, which
        // fails the check.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(r.out[at + 2])) || r.out[at + 2] == '\\' ||
                    r.out.compare(at + 2, 2, "nf") == 0 || r.out.compare(at + 2, 2, "fi") == 0 ||
                    r.out.compare(at + 2, 2, "br") == 0)
            << r.out.substr(at, 40);
    }
}

// Runs kiv under script(1), which gives it a pseudo-terminal for its standard streams.
KivResult on_a_terminal(const std::string& command, const AgentHome& home, EnvChanges env = {}) {
    // The options of the home are kept and only the program is exchanged, so kiv inherits the
    // environment through script.
    KivOptions options = home.options(std::move(env));
    options.program = "/usr/bin/script";
    // -q drops script's own messages, -e passes on the exit status and -c takes the command as one
    // string, which a shell splits at spaces. The transcript goes to /dev/null, as the output is
    // read from the stream.
    return run_kiv({"-qec", platform::path_to_utf8(kiv_path()) + " " + command, "/dev/null"}, options);
}

TEST(KivView, ColourOnlyOnATerminalWithoutNoColor) {
    if (on_windows() || !fs::exists("/usr/bin/script")) {
        GTEST_SKIP() << "needs script(1) for a terminal; every other test checks that a pipe gets no colour";
    }
    AgentHome home;
    // Long overdue, so that the table has something to show in red.
    ASSERT_TRUE(kiv::add_pulse("alpha", 1000, "long overdue"));
    // The variable is removed outright, so a NO_COLOR set by whoever runs the tests cannot decide
    // the result.
    const auto coloured = on_a_terminal("pulse list", home, {{"NO_COLOR", std::nullopt}});
    // Escape code 1 is bold, 31 is red and 0 resets both.
    EXPECT_NE(coloured.out.find("\x1b[1mAGENT\x1b[0m"), std::string::npos) << coloured.out;
    EXPECT_NE(coloured.out.find("\x1b[31moverdue "), std::string::npos) << coloured.out;
    const auto empty_no_color = on_a_terminal("pulse list", home, {{"NO_COLOR", ""}});
    EXPECT_NE(empty_no_color.out.find("\x1b[1mAGENT"), std::string::npos) << "an empty NO_COLOR asks for nothing";
    // Even "0" turns colour off: what counts is that the value is not empty, not what it says.
    for (const std::string& value : {"1", "0", "yes"}) {
        const auto plain = on_a_terminal("pulse list", home, {{"NO_COLOR", value}});
        EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << value << ": " << plain.out;
        // Without this, an empty output would pass as one without colour.
        EXPECT_NE(plain.out.find("AGENT"), std::string::npos) << plain.out;
    }
    // NO_COLOR is removed here as well, so the pipe alone must account for the missing colour.
    const auto piped = run_kiv({"pulse", "list"}, home.options({{"NO_COLOR", std::nullopt}}));
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace vyr::test
