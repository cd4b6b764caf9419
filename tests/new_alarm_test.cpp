/*
 * Exercises how scheduled pulses are kept on disk: adding, removing, reading, parsing and raw
 * writing. An agent's pulses live in one JSON array file, with a sequence file beside it that
 * remembers serials and a lock file that makes writers take turns. add_pulse reads the file under
 * that lock, picks the next serial and writes the list back; a file it cannot read or parse makes
 * it fail and leaves the bytes as they were. Tests that use the disk create a SandboxHome before
 * asking for paths, then compare exact bytes or reloaded entries. One disabled test is the body of
 * a child process that holds the lock.
 */
#include "kiv/new_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/error.h"
#include "common/json_text.h"
#include "platform/file_lock.h"
#include "support/worker_process.h"
#include "support/sandbox.h"

namespace vyr::kiv {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// The whole text is compared, so indentation, key order and the missing final newline are all part
// of the format. The message is stored twice, as "message" and as "purpose", though a PulseEntry
// carries it once.
TEST(AddPulse, FirstPulseWritesTheIndentedLayoutWithItsSerial) {
    test::SandboxHome home;
    const auto added = add_pulse("a", 100, "hi");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (PulseEntry{"hi", 100, 1}));
    EXPECT_EQ(slurp(pulse_file_path("a")),
              "[\n  {\n    \"epoch\": 100,\n    \"message\": \"hi\",\n    \"purpose\": \"hi\",\n    \"serial\": 1\n  }\n]");
    EXPECT_EQ(pulse_file_path("a"), common::pulses_dir() / "a.json");
    EXPECT_FALSE(fs::exists(common::pulses_dir() / "a.json.tmp"));
}

TEST(AddPulse, AppendsToWhatTheFileHolds) {
    test::SandboxHome home;
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Serials count on across the cases: the agent's sequence outlives what its file holds.
    const auto added = [](int serial) {
        // Builds the text expected for the appended element, so that a case states just the serial
        // it expects.
        return "  {\n    \"epoch\": 7,\n    \"message\": \"new\",\n    \"purpose\": \"new\",\n    \"serial\": " +
               std::to_string(serial) + "\n  }";
    };
    // Serials run 1, 2, 41. The second case's old element has no serial, so the count of 1 left by
    // the first case decides; in the third, the 40 in the file beats the remembered 2. Old
    // elements keep their own key order and unknown keys such as "x", which shows that they are
    // carried over as JSON and not rebuilt from PulseEntry.
    const Case cases[] = {
        {"empty list", "[]", "[\n" + added(1) + "\n]"},
        {"existing element kept as parsed", R"([{"message":"old","epoch":1,"x":[]}])",
         "[\n  {\n    \"message\": \"old\",\n    \"epoch\": 1,\n    \"x\": []\n  },\n" + added(2) + "\n]"},
        {"a higher serial in the file counts", R"([{"message":"old","epoch":1,"serial":40}])",
         "[\n  {\n    \"message\": \"old\",\n    \"epoch\": 1,\n    \"serial\": 40\n  },\n" + added(41) + "\n]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the pulse file but leaves the sequence file in place, which is why the cases
        // depend on their order.
        spit(pulse_file_path("a"), c.before);
        ASSERT_TRUE(add_pulse("a", 7, "new"));
        EXPECT_EQ(slurp(pulse_file_path("a")), c.after);
    }
}

// A serial names one pulse for good: once it fired or was cancelled no later pulse takes it up.
TEST(AddPulse, SerialsAreNeverGivenTwice) {
    test::SandboxHome home;
    ASSERT_EQ(add_pulse("a", 1, "x")->serial, 1);
    ASSERT_EQ(add_pulse("a", 1, "x")->serial, 2);
    ASSERT_TRUE(remove_pulses("a", [](const PulseEntry&) { return true; }));
    EXPECT_EQ(add_pulse("a", 1, "x")->serial, 3);
    // Empties the list without going through remove_pulses. The file now holds no serial at all,
    // so the 4 below can come only from the sequence file.
    write_pulse_file(pulse_file_path("a"), {});
    EXPECT_EQ(add_pulse("a", 1, "x")->serial, 4);
    EXPECT_EQ(add_pulse("b", 1, "x")->serial, 1) << "each agent counts its own";
    // A sequence file lost or cut short: the highest serial still in the file is the floor.
    spit(pulse_serial_path(pulse_file_path("a")), "garbage");
    // The sequence text is useless here and the file still holds serial 4, so the next one is 4 +
    // 1 = 5.
    EXPECT_EQ(add_pulse("a", 1, "x")->serial, 5);
    const auto loaded = load_pulse_file(pulse_file_path("a")).first;
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], (PulseEntry{"x", 1, 4}));
    EXPECT_EQ(loaded[1], (PulseEntry{"x", 1, 5}));
}

// A text that fails to parse may still hold pulses someone can repair by hand, so both add_pulse
// and remove_pulses must refuse it instead of treating it as an empty list and writing over it.
TEST(PulseFile, TextThatDoesNotParseIsNeverRewritten) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    struct Case {
        const char* what;
        std::string text;
        std::string why;
    };
    // The reasons are compared word for word, positions included: in the first case the stray
    // bracket is the 31st character. The NUL case passes its length of 4 because a plain literal
    // would end at the NUL. In the last case the line break is shown as <U+000A>, which keeps the
    // reason on one line.
    const Case cases[] = {
        {"trailing comma", "[{\"epoch\": 1, \"message\": \"x\"},]",
         "parse error at line 1, column 31: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
        {"an object is not a list", "{}", "it holds a JSON object, not an array"},
        {"garbage", "not json", "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"byte order mark", "\xEF\xBB\xBF[]", "it begins with a byte order mark"},
        {"a NUL byte", std::string("[]\0x", 4), "it holds a NUL byte"},
        {"nested too deep", std::string(300, '['), "arrays and objects nest deeper than 256"},
        {"a line break in the bad bytes", "[\"a\nb\"]",
         "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, c.text);
        // The reader reports the problem beside an empty list. The same code and reason must then
        // come back from adding and removing, and the final comparison proves that neither touched
        // the file.
        const auto read = read_pulse_file(path);
        EXPECT_TRUE(read.entries.empty());
        ASSERT_TRUE(read.problem);
        EXPECT_EQ(read.problem->code, kPulseFileUnparsable);
        EXPECT_EQ(read.problem->message, c.why);
        const auto added = add_pulse("a", 7, "new");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().code, kPulseFileUnparsable);
        EXPECT_EQ(added.error().message, c.why);
        const auto removed = remove_pulses("a", [](const PulseEntry&) { return true; });
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, kPulseFileUnparsable);
        EXPECT_EQ(slurp(path), c.text);
    }
}

// Differs from a missing file, which add_pulse takes as an empty list: here something exists but
// cannot be read, so the call must fail. The file inside the folder shows that nothing was cleared
// away to make room.
TEST(AddPulse, UnreadableFileIsLeftAloneAndReported) {
    test::SandboxHome home;
    // A folder where the file should be cannot be read as a file.
    fs::create_directories(pulse_file_path("a"));
    spit(pulse_file_path("a") / "keep", "scheduled");
    const auto added = add_pulse("a", 5, "x");
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().message.empty());
    EXPECT_EQ(slurp(pulse_file_path("a") / "keep"), "scheduled");
}

TEST(PulseFile, MessageRoundTripsUnchanged) {
    test::SandboxHome home;
    const std::string message = "say \"hi\"\nthen \\ leave \xC3\xA9t\xC3\xA9 \x01 \t";
    ASSERT_TRUE(add_pulse("a", -5, message));
    const auto text = slurp(pulse_file_path("a"));
    EXPECT_NE(text.find(R"("say \"hi\"\nthen \\ leave été \u0001 \t")"), std::string::npos) << text;
    const auto [entries, mtime] = load_pulse_file(pulse_file_path("a"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (PulseEntry{message, -5, 1}));
    EXPECT_TRUE(mtime.has_value());
}

TEST(PulseFile, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<PulseEntry> expected;
    };
    // Faults come at two levels. A bad element is dropped and its neighbours stay, so epochs 1,
    // 100.0, 3 give the entries for 1 and 3: the epoch must be written as an integer, even if a
    // fraction has a whole value. A fault in the text as a whole, such as a byte order mark,
    // trailing text or invalid UTF-8, yields no entries. 2^63 is one more than a signed 64-bit
    // integer can hold, so it is skipped rather than wrapped to a negative time.
    const Case cases[] = {
        {"fraction skipped, others kept in order",
         R"([{"epoch":1,"message":"a"},{"epoch":100.0,"message":"b"},{"epoch":3,"message":"c"}])",
         {{"a", 1}, {"c", 3}}},
        {"exponent skipped", R"([{"epoch":1e2,"message":"a"}])", {}},
        {"string epoch skipped", R"([{"epoch":"100","message":"a"}])", {}},
        {"2^63 skipped", R"([{"epoch":9223372036854775808,"message":"a"}])", {}},
        {"largest i64 kept", R"([{"epoch":9223372036854775807,"message":"a"}])", {{"a", 9223372036854775807}}},
        {"negative kept", R"([{"epoch":-5,"message":"a"}])", {{"a", -5}}},
        {"message not a string", R"([{"epoch":1,"message":5}])", {}},
        {"missing key", R"([{"epoch":1}])", {}},
        {"element not an object", R"([1,"x",[],{"epoch":2,"message":"m","purpose":"p"}])", {{"m", 2}}},
        {"white space around", " \n[{\"epoch\":1,\"message\":\"a\"}]\n\t", {{"a", 1}}},
        {"byte order mark", "\xEF\xBB\xBF[{\"epoch\":1,\"message\":\"a\"}]", {}},
        {"trailing garbage", R"([{"epoch":1,"message":"a"}] x)", {}},
        {"garbage behind a NUL byte", std::string("[{\"epoch\":1,\"message\":\"a\"}]\0\xFF]", 30), {}},
        {"not an array", R"({"epoch":1,"message":"a"})", {}},
        {"not UTF-8", "[{\"epoch\":1,\"message\":\"\xFF\"}]", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pulse_file(c.text), c.expected) << c.what;
}

// Both loads give an empty list; the modification time tells them apart. It is absent for a
// missing file and present for one that exists but does not parse.
TEST(PulseFile, LoadOfMissingAndUnparsableFiles) {
    test::SandboxHome home;
    const auto [none, no_time] = load_pulse_file(pulse_file_path("a"));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(no_time.has_value());
    spit(pulse_file_path("a"), "{broken");
    const auto [entries, mtime] = load_pulse_file(pulse_file_path("a"));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(mtime.has_value());
}

// Entries given without a serial are written with neither "serial" nor "purpose", unlike those
// from add_pulse. An empty list becomes a bare "[]" with no line break.
TEST(WritePulseFile, ExactBytesWithoutPurpose) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    write_pulse_file(path, {});
    EXPECT_EQ(slurp(path), "[]");
    write_pulse_file(path, {{"x", 1}, {"y", 2}});
    EXPECT_EQ(slurp(path), "[\n  {\n    \"epoch\": 1,\n    \"message\": \"x\"\n  },\n  {\n    \"epoch\": 2,\n"
                           "    \"message\": \"y\"\n  }\n]");
    EXPECT_FALSE(fs::exists(common::pulses_dir() / "a.json.tmp"));
}

TEST(WritePulseFile, FailuresAreSilentAndLeaveTheOldFile) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    // A folder where the file should be: the rename fails, and the temporary file goes with it.
    fs::create_directories(path);
    spit(path / "keep", "scheduled");
    write_pulse_file(path, {{"x", 1}});
    EXPECT_EQ(slurp(path / "keep"), "scheduled");
    // Looks for the extension rather than one fixed name, since a writer picks its own temporary
    // name.
    for (const auto& entry : fs::directory_iterator(common::pulses_dir())) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
}

// Every file of the folder but the lock files: what a rewrite leaves behind.
std::vector<std::string> files_beside(const Path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = platform::path_to_utf8(entry.path().filename());
        if (!name.ends_with(".lock")) names.push_back(name);
    }
    // Directory iteration has no defined order, so the names are sorted before callers compare
    // them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WritePulseFile, EachWriteHasATemporaryFileOfItsOwn) {
    test::SandboxHome home;
    // The shared name of old, taken by a folder, no longer stops any writer.
    fs::create_directories(common::pulses_dir() / "a.json.tmp");
    const Path path = pulse_file_path("a");
    write_pulse_file(path, {{"x", 1}});
    ASSERT_TRUE(add_pulse("a", 2, "y"));
    EXPECT_EQ(load_pulse_file(path).first, (std::vector<PulseEntry>{{"x", 1}, {"y", 2, 1}}));
    // The a.json.tmp listed here is the folder planted above, and a.json.seq comes from add_pulse.
    // Any further name would be a temporary file left behind.
    EXPECT_EQ(files_beside(common::pulses_dir()), (std::vector<std::string>{"a.json", "a.json.seq", "a.json.tmp"}));
}

TEST(WritePulseFile, FileNameThatIsNotUnicodeStillGetsItsOwnTemporaryFile) {
    test::SandboxHome home;
    const Path folder = common::pulses_dir();
    const Path path = folder / platform::path_from_utf8("\xFF\xFE.json");
    // Bytes EF BF BD are U+FFFD, the replacement character. If it is absent from the converted
    // name, the odd name did not survive as such and the case cannot be tested on this platform.
    if (platform::path_to_utf8(path.filename()).find("\xEF\xBF\xBD") == std::string::npos) {
        GTEST_SKIP() << "this platform cannot name a file with text that is not Unicode";
    }
    fs::create_directories(folder / "new_alarm.json.tmp");  // the shared fallback name of old
    write_pulse_file(path, {{"x", 1}});
    EXPECT_EQ(load_pulse_file(path).first, (std::vector<PulseEntry>{{"x", 1}}));
    // The two are the pulse file and the planted folder; write_pulse_file leaves no sequence file.
    EXPECT_EQ(files_beside(folder).size(), 2u);
}

// Runs as a child: holds the writers' lock of agent a's pulse file until VYR_TEST_GO appears.
TEST(PulseWriterWorker, DISABLED_HoldLock) {
    const auto lock = platform::lock_file(pulse_lock_path(pulse_file_path("a")), std::chrono::seconds(10));
    ASSERT_TRUE(lock) << lock.error().message;
    std::fputs("holding\n", stdout);
    // Without the flush the line could sit in the buffer of a piped stdout while the parent waits
    // for it.
    std::fflush(stdout);
    ASSERT_TRUE(test::wait_for_start_signal(*test::worker_setting("VYR_TEST_GO")));
}

TEST(PulseWriters, NoneWritesWhileAnotherHoldsTheLock) {
    test::SandboxHome home;
    ASSERT_TRUE(add_pulse("a", 1, "first"));
    const Path go = home.root() / "go";
    // The child gets the same home, so both processes compute the same lock path.
    auto holder = test::start_worker("PulseWriterWorker", "HoldLock",
                                     {{"VYR_HOME", platform::path_to_utf8(common::home_root())},
                                      {"VYR_TEST_GO", platform::path_to_utf8(go)}});
    // Timing may start only once the child really holds the lock; otherwise add_pulse could win
    // the race and return at once.
    ASSERT_TRUE(holder->wait_for_out("holding", 60000)) << holder->err();
    // Longer than the old writers waited before they took the lock from a live holder.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        test::spit(go, "");
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(add_pulse("a", 2, "second"));
    // The clock starts just after the release thread does, so the bound is 100 ms below the 2500
    // ms sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
    release.join();
    EXPECT_EQ(holder->wait_exit(60000), 0) << holder->err();
    EXPECT_EQ(load_pulse_file(pulse_file_path("a")).first,
              (std::vector<PulseEntry>{{"first", 1, 1}, {"second", 2, 2}}));
}

TEST(PulseWriters, LockThatCannotBeMadeIsReportedAtOnceAndNothingIsWritten) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    spit(path, "[]");
    fs::create_directories(pulse_lock_path(path) / "sub");  // a folder cannot be locked as a file
    const auto start = std::chrono::steady_clock::now();
    const auto added = add_pulse("a", 5, "x");
    ASSERT_FALSE(added);
    // An expired wait would mean that add_pulse kept retrying a lock it can never get. The 3
    // second limit below covers both writers, and write_pulse_file must also give up instead of
    // writing without the lock.
    EXPECT_NE(added.error().code, platform::kLockWaitExpired) << added.error().message;
    write_pulse_file(path, {{"y", 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(slurp(path), "[]");
}

TEST(PulseFile, NestingBeyondTheLimitCountsAsUnparsable) {
    test::SandboxHome home;
    const Path path = pulse_file_path("a");
    // 200 KB of "[": refused in one pass, and left as it is.
    spit(path, std::string(200'000, '['));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(load_pulse_file(path).first.empty());
    EXPECT_FALSE(add_pulse("a", 1, "after"));
    // The bound covers a load and an add, so a parser that rescans the text for each level would
    // show up here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(slurp(path), std::string(200'000, '['));
    const auto nested = [](int depth) {
        return R"([{"epoch":1,"message":"a","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}]";
    };
    // The outer array and the object add two levels, so 200 gives 202 and passes, while the limit
    // itself gives limit + 2 and is refused.
    EXPECT_EQ(parse_pulse_file(nested(200)), (std::vector<PulseEntry>{{"a", 1}}));
    EXPECT_TRUE(parse_pulse_file(nested(common::kJsonNestingLimit)).empty());
}

TEST(NowSecs, WholeSecondsOfTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto now = now_secs();
    EXPECT_GE(now, before);
    // The clock may tick over between the two readings, hence the allowance of one second.
    EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace vyr::kiv
