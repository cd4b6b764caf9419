// The pulse commands and argument checks of the kiv program, run as a real child process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/human_time.h"
#include "kiv/new_alarm.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/pulse_cancel.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;

// Checks pulse add, list and cancel from two sides: what the command prints, and what the agent's
// JSON file under pulses holds afterwards, often read back with the kiv functions themselves. Some
// tests write that file by hand to reach entries that pulse add would not produce. A pulse keeps
// the number it got when added, while lists go by due time, so the two orders differ on purpose in
// the fixtures. Text that depends on the clock is built for a moment before the run and one after
// it, and either may match. Refusals are also checked for what they leave behind.
KivOptions in_home(const fs::path& home) {
    return KivOptions{{{"VYR_HOME", platform::path_to_utf8(home)}}, std::nullopt, "", std::nullopt};
}

TEST(KivProgram, VersionAndUsage) {
    const auto version = run_kiv({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the beginning is fixed, as the commit that follows changes from build to build.
    EXPECT_TRUE(version.out.starts_with("vyr v1.10.15 (commit ")) << version.out;
    // In order: a command group alone, a pulse without a due time, a duration that does not parse,
    // two due times at once, and an unknown command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pulse"}, {"pulse", "add", "a", "msg"}, {"pulse", "add", "a", "--in", "x", "m"},
             {"pulse", "add", "a", "--in", "1", "--at", "2", "m"}, {"nonsense"}}) {
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(KivProgram, BadAgentIdsAreRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // An id becomes the name of a file, so separators, dot names and control characters are
    // refused. The explicit length 2 takes the letter and the control character after it.
    std::vector<std::string> ids{"", ".", "..", "a/b", "a\\b", std::string("a\x01", 2), "tab\tid"};
    // Windows passes arguments as UTF-16, so only POSIX can hand the program bytes that are not UTF-8.
    if (!on_windows()) ids.push_back("\xFF");
    for (const std::string& id : ids) {
        // One command that writes and one that only reads, as both have to check the id before
        // they use it in a path.
        for (const auto& args : std::vector<std::vector<std::string>>{{"pulse", "add", id, "--in", "5", "m"},
                                                                      {"pulse", "list", id}}) {
            const auto r = run_kiv(args, in_home(home));
            EXPECT_EQ(r.status, 2) << id;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("kiv: invalid agent id")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    // Neither command got as far as making the home.
    EXPECT_FALSE(fs::exists(home));
}

// What `pulse add` prints: the pulse's number, its due time in local ISO 8601 and how far away it is.
std::string added(const std::string& id, std::size_t number, std::int64_t epoch, std::int64_t now) {
    // A due time before now reads as overdue with the bare duration; one equal to now takes the
    // other branch. This repeats kiv's own wording, so a change to that line has to be made here
    // too.
    const std::string when = epoch < now ? "overdue " + common::short_duration(now - epoch)
                                         : common::relative_time(epoch, now);
    return "added pulse #" + std::to_string(number) + " of " + id + ", due " + common::local_iso_time(epoch) + " (" +
           when + ")\n";
}

// A line of `pulse list` for pulses long overdue (the cells are as wide as the header's or the
// fixtures' widest: ids of at most five letters, numbers below ten, days of five digits).
std::string listed(const std::string& agent, std::size_t number, std::int64_t epoch, const std::string& text,
                   std::int64_t now) {
    // Fills a cell up to its column and adds the gap of two. In a column of 5, beta gets 5 - 4 + 2
    // = 3 spaces. The sizes are unsigned, so a cell must not be wider than its column.
    auto pad = [](std::string cell, std::size_t width) { return cell + std::string(width - cell.size() + 2, ' '); };
    // Width 25 is a local time with seconds and offset (19 + 6 characters); 14 is "overdue " plus
    // five digits and a unit letter. The last column is not padded.
    return pad(agent, 5) + pad("#" + std::to_string(number), 2) + pad(common::local_iso_time(epoch), 25) +
           pad("overdue " + common::short_duration(now - epoch), 14) + text + "\n";
}

// Fits only lists with the widths used in listed. With no rows the columns shrink to their titles,
// and without any numbers the # column is one character narrower, so those tests write out their
// own header.
const std::string kListHeader = "AGENT  #   DUE                        WHEN            MESSAGE\n";

TEST(KivProgram, PulseAddThenList) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    ScopedEnv env;
    // Set in the test process as well, because pulse_file_path is called here too and has to lead
    // to the same home as the child's.
    env.set("VYR_HOME", platform::path_to_utf8(home));
    const auto before = kiv::now_secs();
    // Only the first add needs --new-agent; its pulse makes the agent known to the second.
    const auto add_in = run_kiv({"pulse", "add", "agent", "--in", "1h", "first", "--new-agent"}, in_home(home));
    ASSERT_EQ(add_in.status, 0);
    EXPECT_EQ(add_in.err, "");
    const auto add_at = run_kiv({"pulse", "add", "agent", "--at", "0", "two\nlines"}, in_home(home));
    EXPECT_EQ(add_at.status, 0);

    // The file keeps the order of adding, so the pulse due later is entry 0 although the list
    // below shows it last.
    const auto [entries, mtime] = kiv::load_pulse_file(kiv::pulse_file_path("agent"));
    ASSERT_EQ(entries.size(), 2u);
    // The clock was read before the child started, so the due second cannot be earlier than this;
    // the upper bound allows two seconds for the start.
    EXPECT_GE(entries[0].epoch, before + 3600);
    EXPECT_LE(entries[0].epoch, before + 3602);
    // The fields are message, due second and number. The line feed is stored as it is and only
    // escaped for the list.
    EXPECT_EQ(entries[1], (kiv::PulseEntry{"two\nlines", 0, 2}));
    // Within the hour: "in 59m" or "in 1h", depending on the seconds the run took.
    EXPECT_TRUE(add_in.out == added("agent", 1, entries[0].epoch, entries[0].epoch - 3600) ||
                add_in.out == added("agent", 1, entries[0].epoch, entries[0].epoch - 3599))
        << add_in.out;
    // The earlier pulse, added second, is #2: first in due order, numbered as added.
    EXPECT_TRUE(add_at.out.starts_with("added pulse #2 of agent, due " + common::local_iso_time(0) + " (overdue "))
        << add_at.out;
    // A time in the past is accepted with status 0, and the warning goes to stderr, apart from the
    // line that confirms the pulse.
    EXPECT_TRUE(add_at.err.starts_with("kiv: --at is ") && add_at.err.ends_with(" ago; it will fire at once\n"))
        << add_at.err;

    const auto list = run_kiv({"pulse", "list", "agent"}, in_home(home));
    EXPECT_EQ(list.status, 0);
    // Drops the header line, so that the rows can be checked from their start.
    const auto lines = list.out.substr(list.out.find('\n') + 1);
    EXPECT_TRUE(lines.starts_with("agent  #2  " + common::local_iso_time(0) + "  overdue ")) << list.out;
    EXPECT_NE(lines.find("\nagent  #1  " + common::local_iso_time(entries[0].epoch) + "  in "), std::string::npos)
        << list.out;
    EXPECT_TRUE(lines.ends_with("  first\n")) << list.out;
    // The line feed is shown as a backslash and an n, which keeps each pulse on one line.
    EXPECT_NE(lines.find("  two\\nlines\n"), std::string::npos) << list.out;
    const auto nobody = run_kiv({"pulse", "list", "nobody"}, in_home(home));
    EXPECT_EQ(nobody.status, 1);
    // An unknown agent still gives the header on stdout; the reason goes to stderr and the status
    // is 1.
    EXPECT_EQ(nobody.out, "AGENT  #  DUE  WHEN  MESSAGE\n");
    EXPECT_EQ(nobody.err, "kiv: no agent nobody in this home (kiv agents lists them)\n");
}

TEST(KivProgram, PulseAddTakesHumanDurationsAndTimes) {
    // Worked through: 1w2d is 604800 + 172800 = 777600 seconds. 09:00 at +01:00 is 08:00 UTC, 3600
    // less than 1797498000; at -0530 it is 14:30 UTC, 19800 more. The last time has no offset, so
    // its second depends on the machine's time zone and is worked out by the parser at run time.
    const struct {
        std::vector<std::string> when;
        std::int64_t from_now;              // for --in: the duration in seconds
        std::optional<std::int64_t> epoch;  // for --at: the exact due second
    } cases[] = {
        {{"--in", "90"}, 90, std::nullopt},
        {{"--in", "90s"}, 90, std::nullopt},
        {{"--in", "5m"}, 300, std::nullopt},
        {{"--in", "1h30m"}, 5400, std::nullopt},
        {{"--in", "-90"}, -90, std::nullopt},
        {{"--in=-1h"}, -3600, std::nullopt},
        {{"--in", "1w"}, 604800, std::nullopt},
        {{"--in", "1w2d"}, 777600, std::nullopt},
        {{"--in", "5min"}, 300, std::nullopt},
        {{"--in", "5 min"}, 300, std::nullopt},
        {{"--in", "2 hours 30 minutes"}, 9000, std::nullopt},
        {{"--at", "1797498000"}, 0, 1797498000},
        {{"--at", "-5"}, 0, -5},
        {{"--at", "2026-12-17T09:00Z"}, 0, 1797498000},
        {{"--at", "2026-12-17 09:00:00+01:00"}, 0, 1797494400},
        {{"--at", "2026-12-17T09:00:00-0530"}, 0, 1797517800},
        {{"--at", "2026-12-17T09:00"}, 0, common::parse_point_in_time("2026-12-17T09:00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.when));
        SandboxHome home;
        std::vector<std::string> args{"pulse", "add", "a", "--new-agent"};
        // The due time goes before the message, so a case may use one word, as in --in=-1h, or
        // two.
        args.insert(args.end(), c.when.begin(), c.when.end());
        args.push_back("wake up");
        const auto before = kiv::now_secs();
        const auto r = run_kiv(args);
        const auto after = kiv::now_secs();
        EXPECT_EQ(r.status, 0);
        // Only an --at in the past is warned about; a negative --in asks for an overdue pulse.
        if (c.epoch && *c.epoch < before) {
            EXPECT_TRUE(r.err.starts_with("kiv: --at is ")) << r.err;
        } else if (!c.epoch || *c.epoch > after) {
            // An --at between the two clock readings meets neither branch, as there is no telling
            // whether kiv saw it as past.
            EXPECT_EQ(r.err, "");
        }
        const auto entries = kiv::load_pulse_file(kiv::pulse_file_path("a")).first;
        // Fatal, because entry 0 is read right after it.
        ASSERT_EQ(entries.size(), 1u);
        if (c.epoch) {
            EXPECT_EQ(entries[0].epoch, *c.epoch);
        } else {
            // If the clock read 1000 before the run and 1001 after it, --in 90 must be stored as
            // 1090 or 1091.
            EXPECT_GE(entries[0].epoch, before + c.from_now);
            EXPECT_LE(entries[0].epoch, after + c.from_now);
        }
        EXPECT_TRUE(r.out.starts_with("added pulse #1 of a, due " + common::local_iso_time(entries[0].epoch) + " ("))
            << r.out;
    }
}

TEST(KivProgram, PulseCancelRemovesTheMatchingPulses) {
    // Two pulses share a text, so that --message can match more than one and the due time is what
    // tells them apart.
    const std::vector<kiv::PulseEntry> planted{{"stand up", 100}, {"review", 200}, {"stand up", 300}};
    // The text in braces marks the due time of second 100. Its wording depends on the time zone
    // and on the moment of the run, so it cannot be written out here.
    const std::string first = "removed pulse #1 of a, due {due:100}: stand up\n";
    const std::string second = "removed pulse #2 of a, due {due:200}: review\n";
    const std::string third = "removed pulse #3 of a, due {due:300}: stand up\n";
    // Each case gives the filter, the status, both outputs and the pulses left.
    // 1970-01-01T00:01:40Z is second 100 written as a time. A message must match in full, so
    // "stand" does not find "stand up". Where nothing matches or the filter is refused, the
    // planted list must still be there whole.
    const std::vector<PulseCancelCase> cases = {
        {{"200"}, 0, second, "", {{"stand up", 100}, {"stand up", 300}}},
        {{"1970-01-01T00:01:40Z"}, 0, first, "", {{"review", 200}, {"stand up", 300}}},
        {{"--message", "stand up"}, 0, first + third, "", {{"review", 200}}},
        {{"--all"}, 0, first + second + third, "", {}},
        {{"999"}, 1, "", "kiv: no pending pulse of a matched; nothing removed\n", planted},
        {{"--message", "stand"}, 1, "", "kiv: no pending pulse of a matched; nothing removed\n", planted},
        {{}, 2, "", "kiv: pulse cancel needs <due>, #N (quoted: a shell takes an unquoted # for a comment), "
                    "--number N, --message TEXT, or --all\n", planted},
        {{"100", "--all"}, 2, "", "kiv: pulse cancel --all takes no other filter\n", planted},
        {{"soon"}, 2, "",
         "kiv: the due time must be a Unix second, a time such as 2026-12-17T09:00, or a pulse number such as #3, "
         "not \"soon\"\n", planted},
    };
    expect_pulse_cancel_cases(planted, cases);
}

// The numbers as atq gives them: the pulse that fires takes its number with it, and every other
// pulse keeps its own, so a number read before the firing still names the same pulse after it.
TEST(KivProgram, PulseNumbersStayWithTheirPulsesWhenOneFires) {
    AgentHome home;
    // Only the first pair spells out its type, and the others follow it. Added in this order, A, B
    // and C become #1, #2 and #3.
    for (const auto& [in, text] : {std::pair{"0", "A now"}, {"1h", "B one hour"}, {"2h", "C two hours"}}) {
        ASSERT_EQ(run_kiv({"pulse", "add", "alpha", "--in", in, text, "--new-agent"}, home.options()).status, 0);
    }
    // A one-shot loop fires #1 at its start, delivers it and ends.
    const auto loop = run_kiv(poll_args("alpha", 100, {"--once"}), home.options());
    ASSERT_EQ(loop.status, 0) << loop.err;
    // The rest of the test means something only if #1 has really fired, so its delivery is checked
    // first.
    ASSERT_NE(loop.out.find(">A now</EVENT>"), std::string::npos) << loop.out;

    // With A gone from the file, B is its first entry. Counting positions would make #2 the pulse
    // C; the kept number still means B.
    const auto cancelled = run_kiv({"pulse", "cancel", "alpha", "#2"}, home.options());
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_TRUE(cancelled.out.starts_with("removed pulse #2 of alpha, due ")) << cancelled.out;
    // The hour began when B was added, so a few seconds later the rest may already read 59m.
    EXPECT_TRUE(cancelled.out.ends_with(" (in 59m): B one hour\n") || cancelled.out.ends_with(" (in 1h): B one hour\n"))
        << cancelled.out;
    const auto left = kiv::load_pulse_file(kiv::pulse_file_path("alpha")).first;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, "C two hours");
    // C is now the only entry and still has the 3 it got when it was added.
    EXPECT_EQ(left[0].serial, 3);
    // A number once given is never given again: the next pulse is #4, and #1 and #2 name nothing.
    const auto next = run_kiv({"pulse", "add", "alpha", "--in", "3h", "D"}, home.options());
    EXPECT_TRUE(next.out.starts_with("added pulse #4 of alpha, due ")) << next.out;
    for (const std::string gone : {"#1", "#2"}) {
        const auto r = run_kiv({"pulse", "cancel", "alpha", gone}, home.options());
        EXPECT_EQ(r.status, 1);
        // A number that names nothing has its own message, different from the one for a due time
        // or text without a match.
        EXPECT_EQ(r.err, "kiv: alpha has no pending pulse " + gone +
                             " (kiv pulse list alpha shows the numbers); nothing removed\n");
    }
}

// A pulse written without a number (by hand, or by a release before numbers) lists as "-" and is
// cancelled by its due time.
TEST(KivProgram, PulsesWithoutANumberAreCancelledByTheirDueTime) {
    SandboxHome home;
    // No element has a number here; the epochs lie far in the past, so both rows read as overdue.
    spit(kiv::pulse_file_path("a"), R"([{"epoch": 100, "message": "old"}, {"epoch": 200, "message": "older"}])");
    const auto before = kiv::now_secs();
    const auto list = run_kiv({"pulse", "list", "a"});
    EXPECT_EQ(list.status, 0);
    // With a dash in each row the # column is one character wide, so neither kListHeader nor
    // listed fits here.
    const auto line = [&](std::int64_t now) {
        return "AGENT  #  DUE                        WHEN            MESSAGE\n"
               "a      -  " + common::local_iso_time(100) + "  overdue " + common::short_duration(now - 100) +
               "  old\na      -  " + common::local_iso_time(200) + "  overdue " + common::short_duration(now - 200) +
               "  older\n";
    };
    // The second clock reading happens in this line, after the run, so the two texts enclose the
    // moment at which kiv read the clock.
    EXPECT_TRUE(list.out == line(before) || list.out == line(kiv::now_secs())) << list.out;
    const auto json = nlohmann::ordered_json::parse(run_kiv({"pulse", "list", "a", "--json"}).out);
    // The dash of the table is null in the JSON.
    EXPECT_EQ(json[0]["number"], nullptr);
    const auto r = run_kiv({"pulse", "cancel", "a", "200"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without a number the line says just "pulse of a", with no # in it.
    EXPECT_TRUE(r.out.starts_with("removed pulse of a, due " + common::local_iso_time(200) + " (overdue "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("): older\n")) << r.out;
    // The other pulse is kept and does not gain a number through the rewrite: the expected entry
    // names none either.
    EXPECT_EQ(kiv::load_pulse_file(kiv::pulse_file_path("a")).first, (std::vector<kiv::PulseEntry>{{"old", 100}}));
}

// What pulse add refuses says what to type instead, in one line with the program's prefix.
TEST(KivProgram, PulseAddRefusalsSayWhatToType) {
    // Without quotes, --in 5 min x arrives as the duration 5 followed by the words min and x. A
    // unit right after a bare number is taken as a split duration, and the answer shows both ways
    // to write it. In --in 5m call home the duration is complete, so home is just one word too
    // many.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--in", "5", "min", "x"},
         "kiv: --in 5 min: a duration is one argument: quote it (--in '5 min') or join it (--in 5min)\n"},
        {{"--in", "2", "hours"},
         "kiv: --in 2 hours: a duration is one argument: quote it (--in '2 hours') or join it (--in 2hours)\n"},
        {{"--in", "1", "--at", "2", "m"}, "kiv: pulse add takes --in or --at, not both\n"},
        {{"--at", "tomorrow", "m"},
         "kiv: --at tomorrow needs a clock time: --at 'tomorrow 09:00', or --in 1d for this time tomorrow\n"},
        {{"--at", "today", "m"}, "kiv: --at today needs a clock time: --at 'today 09:00'\n"},
        {{"--at", "25:00", "m"},
         "kiv: --at must be a Unix second, a time such as 2026-12-17T09:00 or \"2026-12-17 09:00:00+01:00\", a "
         "clock time such as 09:00 or \"tomorrow 09:00\", not \"25:00\"\n"},
        {{"--in", "5 fortnights", "m"},
         "kiv: --in must be a duration such as 90, 90s, 5m, 1h30m or 1w, not \"5 fortnights\"\n"},
        {{"--in", "5", "m", "x"},
         "kiv: --in 5 m: a duration is one argument: quote it (--in '5 m') or join it (--in 5m)\n"},
        {{"--in", "5m", "call", "home"},
         "kiv: The following argument was not expected: home (see kiv pulse add --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SandboxHome home;
        std::vector<std::string> args{"pulse", "add", "a"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The agent is unknown too and --new-agent is absent, yet the error speaks of the
        // arguments: those are checked first, and nothing is written.
        EXPECT_FALSE(fs::exists(kiv::pulse_file_path("a")));
    }
}

TEST(KivProgram, PulseCancelOfAnAgentWithoutPulsesIsExitOne) {
    SandboxHome home;
    // Even --all on an agent nobody knows counts as a filter without a match, not as an unknown
    // id, which is how pulse list would report it.
    const auto r = run_kiv({"pulse", "cancel", "nobody", "--all"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: no pending pulse of nobody matched; nothing removed\n");
}

TEST(KivProgram, PulseListOfEveryAgentAndAsJson) {
    SandboxHome home;
    // Added out of due order, so numbers and rows disagree: the first pulse of alpha is due at
    // 300, its second at 100. Each agent counts for itself, so beta has a #1 as well.
    ASSERT_TRUE(kiv::add_pulse("beta", 200, "b\tone"));
    ASSERT_TRUE(kiv::add_pulse("alpha", 300, "a one"));
    ASSERT_TRUE(kiv::add_pulse("alpha", 100, "a two"));
    // Sorted by due time across agents; each pulse shows its agent's number for it (as added).
    // The relative column counts whole days, which change only if a day turns during a run.
    const auto listing = [](const std::vector<std::string>& args, const auto& expected) {
        const auto before = kiv::now_secs();
        const auto r = run_kiv(args);
        const auto after = kiv::now_secs();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == expected(before) || r.out == expected(after)) << r.out << "not\n" << expected(before);
    };
    // The tab in beta's text is shown as a backslash and a t, so it cannot upset the columns.
    listing({"pulse", "list"}, [](std::int64_t now) {
        return kListHeader + listed("alpha", 2, 100, "a two", now) + listed("beta", 1, 200, "b\\tone", now) +
               listed("alpha", 1, 300, "a one", now);
    });
    // One agent's list has the same columns and numbers.
    listing({"pulse", "list", "alpha"}, [](std::int64_t now) {
        return kListHeader + listed("alpha", 2, 100, "a two", now) + listed("alpha", 1, 300, "a one", now);
    });
    // Several agents: theirs alone, in due order across them; an unknown id is named, the rest listed.
    listing({"pulse", "list", "beta", "alpha"}, [](std::int64_t now) {
        return kListHeader + listed("alpha", 2, 100, "a two", now) + listed("beta", 1, 200, "b\\tone", now) +
               listed("alpha", 1, 300, "a one", now);
    });
    const auto before = kiv::now_secs();
    const auto typo = run_kiv({"pulse", "list", "beta", "alpah"});
    EXPECT_EQ(typo.status, 1);
    // The error names only the id that is unknown; beta's row is still printed, although the
    // status is 1.
    EXPECT_EQ(typo.err, "kiv: no agent alpah in this home (kiv agents lists them)\n");
    EXPECT_TRUE(typo.out == kListHeader + listed("beta", 1, 200, "b\\tone", before) ||
                typo.out == kListHeader + listed("beta", 1, 200, "b\\tone", kiv::now_secs()))
        << typo.out;

    const auto json = run_kiv({"pulse", "list", "--json"});
    EXPECT_EQ(json.status, 0);
    const auto parsed = nlohmann::ordered_json::parse(json.out);
    // Has to be fatal, since the three elements are read by index below.
    ASSERT_EQ(parsed.size(), 3u);
    // Four values appear under two names each: agent and id, number and serial, due_at and epoch,
    // due_time and due. An ordered_json object compares its keys in sequence, so their order is
    // checked along with the values. The tab is kept as a tab here.
    EXPECT_EQ(parsed[1], (nlohmann::ordered_json{{"agent", "beta"},
                                                 {"number", 1},
                                                 {"due_at", 200},
                                                 {"due_time", common::local_iso_time(200)},
                                                 {"message", "b\tone"},
                                                 {"serial", 1},
                                                 {"id", "beta"},
                                                 {"epoch", 200},
                                                 {"due", common::local_iso_time(200)}}));
    EXPECT_EQ(parsed[0]["due_at"], 100);
    EXPECT_EQ(parsed[0]["number"], 2);
    EXPECT_EQ(parsed[2]["number"], 1);

    const auto one = run_kiv({"pulse", "list", "beta", "--json"});
    // array() spells out a list of one element, because braces around a single JSON value can also
    // be read as a copy of it.
    EXPECT_EQ(nlohmann::ordered_json::parse(one.out), nlohmann::ordered_json::array({parsed[1]}));
}

TEST(KivProgram, PulseAddOfTextThatIsNotUtf8IsRefusedInOneLine) {
    if (on_windows()) GTEST_SKIP() << "Windows passes arguments as UTF-16: they cannot hold bytes that are not UTF-8";
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // The byte FF does not occur in UTF-8, C3 opens a pair whose second byte is absent, and ED A0
    // 80 would encode a surrogate, which UTF-8 excludes.
    for (const std::string message : {"\xFF", "ok \xC3", "\xED\xA0\x80 surrogate"}) {
        const auto r = run_kiv({"pulse", "add", "a", "--in", "5m", message}, in_home(home));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kiv: the pulse message is not valid UTF-8\n");
    }
    EXPECT_FALSE(fs::exists(home / "pulses" / "a.json"));
}

// Written by hand: epochs at the ends of the signed range are listed, not an overflow; an epoch
// that is no whole number is named, and stays in the file.
TEST(KivProgram, PulseListOfHandWrittenEpochs) {
    SandboxHome home;
    const auto path = kiv::pulse_file_path("a");
    // The outer two epochs are the lowest and highest signed 64-bit numbers; the middle one is a
    // number, but not a whole one.
    const std::string text = R"([{"epoch": -9223372036854775808, "message": "first"},
                                 {"epoch": 1.5, "message": "fraction"},
                                 {"epoch": 9223372036854775807, "message": "last"}])";
    spit(path, text);
    const auto r = run_kiv({"pulse", "list", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An element that is no pulse brings a note and leaves the status at 0; a file that does not
    // parse at all makes the same command fail.
    EXPECT_EQ(r.err, "kiv: pulse file " + platform::path_to_utf8(path) +
                         " holds 1 element that is no pulse (\"epoch\" must be a whole number, \"message\" a "
                         "string); kept in the file, never fired\n");
    EXPECT_EQ(r.out.find("fraction"), std::string::npos) << r.out;
    // Listing must not tidy the file: the odd element stays, byte for byte.
    EXPECT_EQ(slurp(path), text);
    // For the lowest epoch, now - epoch is larger than a signed 64-bit number can hold, so the age
    // is given in words.
    EXPECT_NE(r.out.find("overdue a very long time"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("first"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("last"), std::string::npos) << r.out;
}

// Commands that only act on what a home holds say so of a home that does not exist, and make none.
TEST(KivProgram, CancelAndStopCreateNoHome) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // For cancel a missing home is the same as an agent without pulses; stop reports the id as
    // unknown, with or without --wait.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"pulse", "cancel", "a", "--all"}, "kiv: no pending pulse of a matched; nothing removed\n"},
        {{"pulse", "cancel", "a", "#1"},
         "kiv: a has no pending pulse #1 (kiv pulse list a shows the numbers); nothing removed\n"},
        {{"stop", "a"}, "kiv: no agent a in this home (kiv agents lists them)\n"},
        {{"stop", "a", "--wait"}, "kiv: no agent a in this home (kiv agents lists them)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run_kiv(c.args, in_home(home));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Checked after each case, because all of them share the folder and a home made by one
        // would change what the next one meets.
        EXPECT_FALSE(fs::exists(home));
    }
}

TEST(KivProgram, PulseListReadsOnly) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    // A list over every agent is a valid question even without a home: the answer is empty, with
    // status 0. Only an id asked for by name can be unknown.
    for (const auto& args : std::vector<std::vector<std::string>>{{"pulse", "list"}, {"pulse", "list", "--json"}}) {
        const auto r = run_kiv(args, in_home(home));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, args.back() == "--json" ? "[]\n" : "AGENT  #  DUE  WHEN  MESSAGE\n");
        EXPECT_EQ(r.err, "");
    }
    // An agent asked for by name that the home does not know is said to be unknown.
    const auto r = run_kiv({"pulse", "list", "a"}, in_home(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "AGENT  #  DUE  WHEN  MESSAGE\n");
    EXPECT_EQ(r.err, "kiv: no agent a in this home (kiv agents lists them)\n");
    EXPECT_FALSE(fs::exists(home));
}

TEST(KivProgram, PulseAddOnUnreadableFileFailsAndKeepsIt) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path pulse_file = home / "pulses" / "agent.json";
    // A folder where the file belongs makes reading fail on every platform, even for a user whom
    // file permissions do not stop.
    fs::create_directories(pulse_file);
    // With nothing after it, m is taken as the message and 5 as seconds. Were another word to
    // follow, as in --in 5 m x, it would be refused as a split duration with status 2.
    const auto r = run_kiv({"pulse", "add", "agent", "--in", "5", "m"}, in_home(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kiv: cannot add pulse to " + platform::path_to_utf8(pulse_file) + ": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // Still a folder, so the failed add did not put a new file in its place.
    EXPECT_TRUE(fs::is_directory(pulse_file));
}

TEST(KivProgram, PulseFileThatDoesNotParseIsNamedAndNeverRewritten) {
    SandboxHome home;
    // Hand-edited: two pulses and a trailing comma.
    const std::string broken =
        "[\n  {\"epoch\": 1797498000, \"message\": \"one\"},\n  {\"epoch\": 1797499000, \"message\": \"two\"},\n]";
    const auto path = kiv::pulse_file_path("a");
    spit(path, broken);
    // A second agent with a good file, to show that one broken file does not hide the pulses of
    // the others.
    ASSERT_TRUE(kiv::add_pulse("b", 100, "fine"));
    const std::string named = "kiv: pulse file " + platform::path_to_utf8(path) +
                              " does not parse: parse error at line 4, column 1: syntax error while parsing value - "
                              "unexpected ']'; expected '[', '{', or a literal\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"pulse", "add", "a", "--in", "5m", "three"}, ""},
        {{"pulse", "cancel", "a", "--all"}, ""},
        {{"pulse", "cancel", "a", "1797498000"}, ""},
        {{"pulse", "list", "a"}, "AGENT  #  DUE  WHEN  MESSAGE\n"},
        {{"pulse", "list", "a", "--json"}, "[]\n"},
        {{"pulse", "list"}, "listing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto before = kiv::now_secs();
        const auto r = run_kiv(c.args);
        const auto after = kiv::now_secs();
        EXPECT_EQ(r.status, 1);
        // The word listing only marks the case whose output depends on the clock; its rows are
        // worked out here, around the run.
        if (c.out == "listing") {
            // The other agent's pulse still lists.
            const auto at = [](std::int64_t now) { return kListHeader + listed("b", 1, 100, "fine", now); };
            EXPECT_TRUE(r.out == at(before) || r.out == at(after)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, named);
        // Compared after each command, the adding and cancelling ones included: a rewrite from
        // what could be read would lose both pulses.
        EXPECT_EQ(slurp(path), broken);
    }
}

}  // namespace
}  // namespace vyr::test
