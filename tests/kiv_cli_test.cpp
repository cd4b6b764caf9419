// What every kiv subcommand does with bad ids and numbers, its help, and mistyped subcommands,
// run as a real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;


// Runs kiv where nothing exists yet and checks that it refused with exactly this one line.
void expect_refused(const std::vector<std::string>& args, const std::string& err) {
    // The tables below send many commands through this helper, so a failed check has to print its
    // arguments to show which row it came from.
    SCOPED_TRACE(testing::PrintToString(args));
    // Each call gets its own place, because something an earlier command created would spoil the
    // check at the end.
    Untouched place;
    const auto r = run_kiv(args, place.options());
    // Status 2 means the command line itself was wrong. The whole of stderr is compared, so an
    // extra line or a missing newline fails as well.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(place.still_untouched());
}

// Replaces only arguments that are exactly "{id}", not text inside a longer word, and works on a
// copy so the pattern serves for the next id. With "CON", {"send", "b", "hi", "--from", "{id}"}
// becomes send b hi --from CON.
std::vector<std::string> with_id(const std::vector<std::string>& pattern, const std::string& id) {
    std::vector<std::string> args = pattern;
    std::replace(args.begin(), args.end(), std::string("{id}"), id);
    return args;
}

TEST(KivCli, EverySubcommandRefusesIdsThatAreNoPlainFileName) {
    // The id stands as a positional argument in most rows and as the value of --from in one. A new
    // subcommand that takes an id needs a row here to be covered.
    const std::vector<std::vector<std::string>> commands = {
        {"poll", "{id}", "msg"},
        {"send", "{id}", "hi"},
        {"send", "b", "hi", "--from", "{id}"},
        {"pulse", "add", "{id}", "--in", "5", "m"},
        {"pulse", "list", "{id}"},
        {"pulse", "cancel", "{id}", "--all"},
        {"peek", "{id}"},
        {"stop", "{id}"},
    };
    // Each id breaks a different part of the rule, and the message has to name that part. An
    // extension does not free a device name, as lpt1.txt shows. The id ".." also ends with a dot,
    // yet is reported as no name, so that check must win over the one for trailing dots.
    const struct {
        std::string id;
        std::string err;
    } ids[] = {
        {"C:evilprobe", "kiv: invalid agent id \"C:evilprobe\": it must not contain :\n"},
        {"CON", "kiv: invalid agent id \"CON\": it is a reserved device name on Windows\n"},
        {"lpt1.txt", "kiv: invalid agent id \"lpt1.txt\": it is a reserved device name on Windows\n"},
        {"agent.", "kiv: invalid agent id \"agent.\": it must not end with a dot or a space\n"},
        {"a|b", "kiv: invalid agent id \"a|b\": it must not contain |\n"},
        {"..", "kiv: invalid agent id \"..\": it is not a name\n"},
    };
    // Every command meets every id: 8 commands times 6 ids make 48 runs of kiv, all expecting the
    // message that belongs to the id, whatever the command.
    for (const auto& command : commands) {
        for (const auto& c : ids) expect_refused(with_id(command, c.id), c.err);
    }
}

TEST(KivCli, NumbersThatWouldWrapOrMeanNothingAreRefused) {
    // The lower bound is 1, so 0 is refused here although --trigger-after takes it. The value
    // 18446744073709551617 is 2^64 + 1: cut to 64 bits it would become 1 and pass as a valid
    // interval.
    const std::string interval = "kiv: --interval-ms must be a whole number from 1 to 2147483647, not ";
    // The upper bound is the largest signed 64-bit number, and the row ending in 808 is exactly
    // one more.
    const std::string trigger = "kiv: --trigger-after must be a whole number from 0 to 9223372036854775807, not ";
    // One day is 86400 s, so 106751991167301d is just over what a signed 64-bit count of seconds
    // can hold and is refused as no duration. The plain number 9223372036854775807 still fits, so
    // it gets as far as the ten-year limit and that limit's own message.
    const std::string in = "kiv: --in must be a duration such as 90, 90s, 5m, 1h30m or 1w, not ";
    // The same text answers numbers that are too large, dates missing from the calendar such as 30
    // February, and words that are no time. Only a bare "tomorrow" has a message of its own, since
    // it lacks nothing but the clock time.
    const std::string at = "kiv: --at must be a Unix second, a time such as 2026-12-17T09:00 or "
                           "\"2026-12-17 09:00:00+01:00\", a clock time such as 09:00 or \"tomorrow 09:00\", not ";
    // Negative values are written as --option=-1, which ties the value to its option, so that -1
    // cannot be read as an option by itself.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"poll", "a", "msg", "--interval-ms", "0"}, interval + "\"0\"\n"},
        {{"poll", "a", "msg", "--interval-ms=-1"}, interval + "\"-1\"\n"},
        {{"poll", "a", "msg", "--interval-ms", "2147483648"}, interval + "\"2147483648\"\n"},
        {{"poll", "a", "msg", "--interval-ms", "18446744073709551617"}, interval + "\"18446744073709551617\"\n"},
        {{"poll", "a", "msg", "--interval-ms", "1.5"}, interval + "\"1.5\"\n"},
        {{"poll", "a", "msg", "--interval-ms", " 5"}, interval + "\" 5\"\n"},
        {{"poll", "a", "msg", "--trigger-after=-1"}, trigger + "\"-1\"\n"},
        {{"poll", "a", "msg", "--trigger-after", "9223372036854775808"}, trigger + "\"9223372036854775808\"\n"},
        {{"pulse", "add", "a", "--in", "9223372036854775807", "m"},
         "kiv: --in 9223372036854775807 is more than 10 years away (at most 3653d); use --at for a date that far\n"},
        {{"pulse", "add", "a", "--in", "106751991167301d", "m"}, in + "\"106751991167301d\"\n"},
        {{"pulse", "add", "a", "--in", "5x", "m"}, in + "\"5x\"\n"},
        {{"pulse", "add", "a", "--at", "9223372036854775808", "m"}, at + "\"9223372036854775808\"\n"},
        {{"pulse", "add", "a", "--at", "2026-02-30T09:00", "m"}, at + "\"2026-02-30T09:00\"\n"},
        {{"pulse", "add", "a", "--at", "tomorrow", "m"},
         "kiv: --at tomorrow needs a clock time: --at 'tomorrow 09:00', or --in 1d for this time tomorrow\n"},
        {{"pulse", "add", "a", "--at", "soon", "m"}, at + "\"soon\"\n"},
    };
    for (const auto& c : cases) expect_refused(c.args, c.err);
}

TEST(KivCli, HelpNamesEverySettingOfTheEnvironment) {
    const auto r = run_kiv({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* name : {"VYR_HOME", "VYR_TRACE", "VYR_STRICT_PEERS", "VYR_LOG_MAX", "VYR_FLEET", "VYR_FLEET_CREDS",
                             "VYR_FLEET_REPLICAS", "VYR_NODE", "VYR_TRAMPOLINE_GUARD", "KIV_ID", "KIV_SESSION_ID",
                             "KIV_HANDOFF_CHILD", "KIV_UNDER_WRAPPER", "NO_COLOR"}) {
        // The line break and two spaces pin the name to the start of a help line, and the space
        // after it stops a longer name from matching: without it VYR_FLEET would be found in
        // VYR_FLEET_CREDS.
        EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name << "\n" << r.out;
    }
}

TEST(KivCli, HelpEndsWithExamplesAndHelpSubcommandShowsTheSame) {
    // The empty row stands for kiv itself, so it runs kiv --help and plain kiv help. The last row
    // asks help about itself.
    const std::vector<std::vector<std::string>> commands = {
        {},        {"poll"}, {"agents"}, {"send"},          {"peek"},          {"stop"},
        {"pulse"}, {"pulse", "add"},     {"pulse", "list"}, {"pulse", "cancel"}, {"help"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        auto dash_help = command;
        dash_help.push_back("--help");
        const auto r = run_kiv(dash_help);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Rebuilds the command as the usage line must show it: {"pulse", "add"} gives "Usage: kiv
        // pulse add ".
        std::string path = "kiv";
        for (const auto& word : command) path += " " + word;
        EXPECT_NE(r.out.find("Usage: " + path + " "), std::string::npos) << r.out;
        const auto examples = r.out.find("\nExamples:\n");
        // This has to stop the test, because substr below throws when it is given npos.
        ASSERT_NE(examples, std::string::npos) << r.out;
        const std::string tail = r.out.substr(examples);
        // The tail starts with "\nExamples:\n", which holds two line breaks of its own. Four line
        // breaks in the tail therefore mean two lines of examples, the fewest accepted.
        const auto example_lines = std::count(tail.begin(), tail.end(), '\n') - 2;
        EXPECT_GE(example_lines, 2) << tail;
        EXPECT_NE(tail.find("\n  kiv "), std::string::npos) << tail;

        // The other way to the same text puts help first: {"pulse", "add"} becomes kiv help pulse
        // add, where the first form was kiv pulse add --help.
        auto help_words = std::vector<std::string>{"help"};
        help_words.insert(help_words.end(), command.begin(), command.end());
        const auto via_help = run_kiv(help_words);
        EXPECT_EQ(via_help.status, 0);
        EXPECT_EQ(via_help.err, "");
        EXPECT_EQ(via_help.out, r.out);
    }
}

// kiv builds only the subcommands the first word names: each one must then be whole, as the full
// set shows it, whatever other subcommands are added or moved later.
TEST(KivCli, EverySubcommandOfTheListingStandsAloneAsTheWholeSetShowsIt) {
    // The words come from the listing kiv prints, not from a table, so a subcommand added later is
    // checked without a change here.
    const auto listing = run_kiv({"--help"});
    ASSERT_EQ(listing.status, 0);
    const auto begin = listing.out.find("\nSubcommands:\n");
    ASSERT_NE(begin, std::string::npos) << listing.out;
    std::vector<std::string> words;
    // 14 is the length of "\nSubcommands:\n", so reading starts at the first entry. A change to
    // the heading has to change this number too.
    std::istringstream lines(listing.out.substr(begin + 14));
    // The first line that is not indented by two spaces, such as an empty one, ends the list.
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
        // Takes the word between the indent and the next space. In "  poll  text" that space is at
        // 6, so 6 - 2 = 4 characters are taken. With no space after the word, substr stops at the
        // end of the line.
        words.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Without a lower limit, a changed layout that yields no words would let the loop below pass
    // without checking anything.
    ASSERT_GE(words.size(), 10u) << listing.out;
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        const auto alone = run_kiv({word, "--help"});
        // The two calls differ in their first word, the subcommand in one and help in the other,
        // so equal output compares two different sets of built subcommands.
        const auto via_help = run_kiv({"help", word});
        EXPECT_EQ(alone.status, 0);
        EXPECT_EQ(alone.err, "");
        EXPECT_EQ(via_help.status, 0);
        EXPECT_EQ(alone.out, via_help.out);
        EXPECT_NE(alone.out.find("Usage: kiv " + word + " "), std::string::npos) << alone.out;
    }
    // A usage error of one subcommand reads as it did with every subcommand built.
    const auto refused = run_kiv({"peek"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("id is required"), std::string::npos) << refused.err;
}

TEST(KivCli, UnknownSubcommandsSuggestTheNearestOne) {
    // The suggestion gives the whole path, such as "pulse cancel", and the hint points to the help
    // of the level where the wrong word stood. Words after the mistake do not matter, as in sned b
    // hi. The last row is close to nothing, so it gets the hint without a suggestion.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"agnets"}, "kiv: unknown command \"agnets\"; did you mean \"agents\"? (see kiv --help)\n"},
        {{"sned", "b", "hi"}, "kiv: unknown command \"sned\"; did you mean \"send\"? (see kiv --help)\n"},
        {{"peak", "b"}, "kiv: unknown command \"peak\"; did you mean \"peek\"? (see kiv --help)\n"},
        {{"pul"}, "kiv: unknown command \"pul\"; did you mean \"pulse\"? (see kiv --help)\n"},
        {{"pulse", "cancle", "a", "--all"},
         "kiv: unknown command \"pulse cancle\"; did you mean \"pulse cancel\"? (see kiv pulse --help)\n"},
        {{"pulse", "ls"}, "kiv: unknown command \"pulse ls\"; did you mean \"pulse list\"? (see kiv pulse --help)\n"},
        {{"help", "pules"}, "kiv: unknown command \"pules\"; did you mean \"pulse\"? (see kiv --help)\n"},
        {{"frobnicate"}, "kiv: unknown command \"frobnicate\" (see kiv --help)\n"},
    };
    for (const auto& c : cases) expect_refused(c.args, c.err);
}

// Whatever finds the mistake (the parser or kiv), a usage error is one line that starts with kiv:
// and says where to look.
TEST(KivCli, EveryUsageErrorIsOneKivLineWithAHint) {
    // Missing arguments point to the help of their own subcommand. Options that exclude each other
    // are named in the message instead, and both ways of asking for the version lead to --version.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"peek"}, "kiv: id is required (see kiv peek --help)\n"},
        {{"completion"}, "kiv: shell is required (see kiv completion --help)\n"},
        {{"pulse", "add", "a", "--in", "1", "--at", "2", "m"}, "kiv: pulse add takes --in or --at, not both\n"},
        {{"pulse", "add", "a", "msg"}, "kiv: --in or --at is required (see kiv pulse add --help)\n"},
        {{"version"}, "kiv: unknown command \"version\"; the version is kiv --version\n"},
        {{"-v"}, "kiv: unknown option -v; the version is kiv --version\n"},
        {{"agents", "--json", "-q"}, "kiv: --json and -q ask for two different outputs; give one of them\n"},
    };
    for (const auto& c : cases) expect_refused(c.args, c.err);
}

}  // namespace
}  // namespace vyr::test
