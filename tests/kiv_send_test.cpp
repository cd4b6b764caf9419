// `kiv send` and `kiv stop`, run as real child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "common/kivery.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/send_answer.h"

namespace vyr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Spooled = std::vector<std::pair<std::string, std::string>>;

// Each pair is the sender and then the body; an empty first half stands for a message sent without
// a sender.
Spooled spooled(const std::string& id) { return test::queued_messages(id); }

// Reads the one message a listener receives while `kiv send` runs: the sender waits for the
// listener to close the connection, so the frame must be read while it is still running. One wait
// lasts a slice of the listener's interval; the sender may take longer to start.
std::future<std::optional<std::string>> receive_one(common::AgentListener& listener) {
    // The async policy is required: a deferred task would start only at get(), after run_kiv,
    // while the sender waits for a listener nobody serves. The listener is captured by reference,
    // so it must outlive the future. The tests declare it first, and the future's destructor joins
    // the thread before the listener goes.
    return std::async(std::launch::async, [&listener] {
        // The deadline bounds the whole wait, however many slices it takes. When it passes, the
        // result is an empty optional, so a sender that never connects shows up as a failed
        // comparison and not as a hang.
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::optional<std::string> received;
        while (!received && std::chrono::steady_clock::now() < until) received = common::wait_for_message(listener, until);
        if (received) common::acknowledge_message(listener);
        return received;
    });
}

KivOptions with_stdin(std::string data) {
    KivOptions options;
    options.stdin_data = std::move(data);
    return options;
}

TEST(KivSend, QueuesForAnAgentThatIsNotListening) {
    // A body of "-" is read from standard input and must reach the spool byte for byte: the final
    // newline, a CRLF and multibyte UTF-8 all stay. Empty input is still a message, queued as one
    // row with an empty body. Options may stand before or after the recipient and body.
    const struct {
        std::vector<std::string> args;
        std::string stdin_data;
        Spooled rows;
    } cases[] = {
        {{"send", "b", "hi", "--from", "a"}, "", {{"a", "hi"}}},
        {{"send", "--from", "a", "b", "hi"}, "", {{"a", "hi"}}},
        {{"send", "b", "no sender"}, "", {{"", "no sender"}}},
        {{"send", "b", "-", "--from", "a"}, "line one\nline two\n", {{"a", "line one\nline two\n"}}},
        {{"send", "b", "-"}, "", {{"", ""}}},
        {{"send", "b", "-"}, "caf\xC3\xA9\r\n", {{"", "caf\xC3\xA9\r\n"}}},
        {{"send", "b", "\xE2\x9C\x93 done"}, "", {{"", "\xE2\x9C\x93 done"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(2));
        // A new home for each case keeps b an agent that has never run and its spool free of
        // earlier rows.
        SandboxHome home;
        auto args = c.args;
        args.push_back("--new-agent");  // b has never run here
        const auto r = run_kiv(args, with_stdin(c.stdin_data));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The warning is expected exactly where the row has no sender, so the child must not get a
        // KIV_ID from its environment. It comes before the line about queueing.
        const std::string no_sender =
            c.rows.at(0).first.empty()
                ? "kiv: warning: the message has no sender (--from or KIV_ID), so b cannot answer it\n"
                : "";
        EXPECT_EQ(masked_ids(r.err), no_sender + "kiv: b has never run in this home; queued for when it starts (message m…)\n");
        EXPECT_EQ(spooled("b"), c.rows);
        EXPECT_TRUE(common::entry_exists(common::perch_dir("b") / ".has-messages"));
    }
}

TEST(KivSend, ListeningAgentReceivesTheFrameAndNothingIsQueued) {
    SandboxHome home;
    auto listener = common::bind_listener("b", 500ms);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    // Receiving has to start before run_kiv, which returns only when the child has exited.
    auto received = receive_one(*listener);
    const auto r = run_kiv({"send", "b", "hello there", "--from", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(masked_ids(r.err), "kiv: delivered to b (message m…)\n");
    // The frame is a header line with the sender, then the body, then one newline that the frame
    // adds.
    EXPECT_EQ(received.get(), "__REPLY_TO__:a\nhello there\n");
    EXPECT_EQ(spooled("b"), Spooled{});
}

TEST(KivSend, QuietSaysNothingUnlessTheMessageIsLost) {
    SandboxHome home;
    auto listener = common::bind_listener("b", 500ms);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    auto received = receive_one(*listener);
    // The first send goes to the listening b and the second to c, which has no listener, so quiet
    // is checked on both routes. Only one may go to b, because receive_one takes a single message.
    for (const auto& args : std::vector<std::vector<std::string>>{{"send", "b", "direct", "-q"},
                                                                  {"send", "--quiet", "c", "queued", "--new-agent"}}) {
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    // Without a sender the frame has no header line, just the body and its newline.
    EXPECT_EQ(received.get(), "direct\n");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(spooled("c"), (Spooled{{"", "queued"}}));
}

// Neither a listener nor a spool that can be written: the message is lost, and the sender must
// know it and why.
TEST(KivSend, ALostMessageIsExitOneWithOneLineThatSaysWhy) {
    const struct {
        const char* name;
        const char* cause;
        void (*damage)();
    } cases[] = {
        {"a plain file where the perch belongs", "unable to open database file",
         [] { spit(common::kivery_dir() / "b", "a plain file where the perch belongs"); }},
        {"a spool that is no database", "file is not a database",
         [] {
             std::filesystem::create_directories(common::kivery_dir() / "b");
             // SQLite would accept an empty file as a new database, so the file needs content
             // without a valid header to give this error.
             spit(common::kivery_dir() / "b" / "spool.db", std::string(4096, 'x'));
         }},
    };
    for (const auto& c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
            SandboxHome home;
            // The paths are worked out inside the lambda, so the damage lands in the home just
            // made for this round.
            c.damage();
            std::vector<std::string> args{"send", "b", "hi"};
            if (quiet) args.push_back("-q");
            const auto r = run_kiv(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("kiv: could not deliver to b nor queue the message in its spool: ") + c.cause + "\n");
        }
    }
}

TEST(KivSend, RefusedInputTouchesNothing) {
    // The byte FF never occurs in UTF-8, and C0 80 is an overlong form of NUL, which strict
    // decoding rejects. An empty --from is an error, unlike a missing one, which only brings a
    // warning.
    const struct {
        std::vector<std::string> args;
        std::string stdin_data;
        std::string err;
    } cases[] = {
        {{"send", "b", "-"}, "x\xFFy", "kiv: standard input is not valid UTF-8\n"},
        {{"send", "b", "-"}, "\xC0\x80", "kiv: standard input is not valid UTF-8\n"},
        {{"send", "a/b", "hi"}, "", "kiv: invalid agent id \"a/b\": it must not contain a path separator\n"},
        {{"send", "..", "hi"}, "", "kiv: invalid agent id \"..\": it is not a name\n"},
        {{"send", "b", "hi", "--from", "x\\y"}, "",
         "kiv: invalid agent id \"x\\y\": it must not contain a path separator\n"},
        {{"send", "b", "hi", "--from", ""}, "", "kiv: invalid agent id \"\": it is empty\n"},
        {{"send", "b"}, "", "kiv: send needs a recipient and a message: kiv send <to> <body> (see kiv send --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        SandboxHome home;
        const auto r = run_kiv(c.args, with_stdin(c.stdin_data));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(common::entry_exists(home.root() / "vyr")) << "the home was created";
    }
}

// One frame carries a message whole, and an agent holds it whole: a larger one is refused before
// anything is stored, with the limit in words.
TEST(KivSend, AMessageLargerThanOneFrameIsRefusedAndTouchesNothing) {
    // The header "__REPLY_TO__:a\n" takes 15 bytes and the closing newline one, so under the
    // 16777216 bytes named in the refusal the largest body is 16777200. One byte more must fail.
    const std::size_t fits = common::kMaxFrameBytes - std::string("__REPLY_TO__:a\n").size() - 1;
    const struct {
        std::size_t bytes;
        int status;
    } cases[] = {{fits, 0}, {fits + 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        SandboxHome home;
        // The body goes through standard input because a command line cannot hold an argument this
        // long. The refusal is printed in spite of -q.
        const auto r = run_kiv({"send", "b", "-", "--from", "a", "-q", "--new-agent"},
                               with_stdin(std::string(c.bytes, 'x')));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            // This must stop the test on a wrong count, since front() on an empty vector is
            // undefined. Comparing sizes keeps a failure from printing 16 MiB of text.
            ASSERT_EQ(spooled("b").size(), 1u);
            EXPECT_EQ(spooled("b").front().second.size(), fits);
            continue;
        }
        EXPECT_EQ(r.err, "kiv: the message is too large: a message and its sender's id may take at most 16 MiB "
                         "(16777216 bytes)\n");
        EXPECT_FALSE(common::entry_exists(home.root() / "vyr")) << "the home was created";
    }
}

TEST(KivStop, CreatesTheStopMarkerAndSaysSo) {
    SandboxHome home;
    const fs::path perch = common::perch_dir("alpha");
    fs::create_directories(perch);
    // Only a running agent is asked: a listener of this process stands for one.
    auto listener = bound_listener("alpha");
    // The listener stays in scope past this call, so alpha counts as running while the child looks
    // for it.
    const auto r = run_kiv({"stop", "alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: asked alpha to stop (created " + platform::path_to_utf8(perch / ".stop") + ")\n");
    EXPECT_TRUE(fs::is_regular_file(perch / ".stop"));
    EXPECT_EQ(slurp(perch / ".stop"), "");
}

TEST(KivStop, UnknownAgentIsAnErrorAndCreatesNothing) {
    SandboxHome home;
    const fs::path perch = common::perch_dir("ghost");
    const auto r = run_kiv({"stop", "ghost"});
    // The id is well formed but names no agent, which gives status 1; a malformed id gives 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: no agent ghost in this home (kiv agents lists them)\n");
    EXPECT_FALSE(common::entry_exists(perch));
}

TEST(KivStop, InvalidIdIsRefused) {
    SandboxHome home;
    // Joined to a directory, "." names that directory itself and not a perch inside it, so it is
    // refused before anything is created.
    const auto r = run_kiv({"stop", "."});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kiv: invalid agent id \".\": it is not a name\n");
    EXPECT_FALSE(common::entry_exists(home.root() / "vyr"));
}

}  // namespace
}  // namespace vyr::test
