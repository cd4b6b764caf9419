/*
 * Checks how an info record is written as JSON, read back strictly, stored in its perch folder and
 * marked busy. Many tests start from one six-key text and its matching record, and derive variants
 * by editing that text, so a changed result can be traced to the edited key. The tests that touch
 * files work in a sandbox home and compare the bytes on disk as well as the parsed values.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace vyr {
namespace {

using common::InfoJson;
using common::PerchState;
using common::PidValue;

// This must stay the exact serialised form of six_key_record(), byte for byte: it serves both as
// the expected output and as the base text that six_keys_with edits.
const std::string kSixKeys =
    R"({"kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PST","mode":"msg","pid":4242,)"
    R"("session_id":"1767621787123456789-4242","state":"live"})";

InfoJson six_key_record() {
    InfoJson record;
    record.kiv_id = "mid-iter";
    record.started = "2026-01-05 14:03:07 PST";
    record.mode = "msg";
    record.pid = PidValue{4242u};
    record.session_id = "1767621787123456789-4242";
    record.state = PerchState::Live;
    return record;
}

// Adds the optional fields apart from started_at. The quotation marks and the line feed in
// agent_id make the writer escape them.
InfoJson full_record() {
    InfoJson record = six_key_record();
    record.parent_pid = 4100;
    record.parent_id = "boss";
    record.agent_id = "agent \"quoted\"\n";
    record.cwd = "C:/work/app";
    record.project_history = {"app", "tool"};
    return record;
}

// The record text with one key's value replaced, removed (nullopt) or a key appended.
std::string six_keys_with(const std::string& key, const std::optional<std::string>& json_value) {
    // Matches the key with a value that is either a string without inner quotation marks or a run
    // up to the next comma or brace. That suits the flat values of kSixKeys but not nested ones.
    // The second group catches the comma after the value, if there is one.
    const std::regex pattern("\"" + key + R"(":("[^"]*"|[^,}]*)(,?))");
    std::string text = kSixKeys;
    std::smatch match;
    if (std::regex_search(text, match, pattern)) {
        // The caught comma is put back: setting pid to 0 turns "pid":4242, into "pid":0, while
        // state, being last, has no comma to restore. The new value goes in as raw text, so a
        // caller can smuggle in further keys to build duplicates.
        if (json_value) return text.replace(match.position(0), match.length(0), "\"" + key + "\":" + *json_value + match[2].str());
        text.erase(match.position(0), match.length(0));
        // Removing the last key leaves the comma of the one before it, as in "…-4242",}. The comma
        // is the second character from the end and has to go, or the text would be refused for its
        // syntax and not for the missing key.
        if (text.ends_with(",}")) text.erase(text.size() - 2, 1);
        return text;
    }
    // A key that the base text lacks is added at the end, in place of the closing brace. Here a
    // missing value is written as null, since there is nothing to remove.
    text.pop_back();
    return text + ",\"" + key + "\":" + json_value.value_or("null") + "}";
}

TEST(InfoRecord, SerialisesCompactlyInDeclarationOrder) {
    EXPECT_EQ(common::serialize_info_record(six_key_record()), kSixKeys);
    EXPECT_EQ(common::serialize_info_record(full_record()),
              R"({"kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PST","mode":"msg","pid":4242,)"
              R"("session_id":"1767621787123456789-4242","state":"live","parent_pid":4100,"parent_id":"boss",)"
              R"("agent_id":"agent \"quoted\"\n","cwd":"C:/work/app","project_history":["app","tool"]})");
    // A pid that holds text is written in quotation marks, fields left unset are omitted and not
    // written as null, and the ü appears as plain UTF-8 and not as an escape.
    InfoJson busy = six_key_record();
    busy.pid = PidValue{std::string("BUSY")};
    busy.state = PerchState::Listener;
    busy.cwd = "D:/ü";
    EXPECT_EQ(common::serialize_info_record(busy),
              R"({"kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PST","mode":"msg","pid":"BUSY",)"
              R"("session_id":"1767621787123456789-4242","state":"listener","cwd":"D:/ü"})");
}

TEST(InfoRecord, ReadsBackWhatItWrites) {
    for (const auto& record : {six_key_record(), full_record()}) {
        // The full record brings the escaped agent_id and the history list through both
        // directions, so a loss on either side shows up as an unequal record.
        const auto parsed = common::parse_info_record(common::serialize_info_record(record));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, record);
    }
}

TEST(InfoRecord, StrictReading) {
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // The pid limits sit at the edge of 32 bits: 4294967295 is read and 4294967296 is not. Null
    // stands for an absent value in parent_pid and cwd, but is refused for the history and the
    // required keys tried here. The duplicate cases rely on raw splicing: replacing mode with
    // "msg","mode":"msg" yields the key twice. Repeated keys count only at the top level, and an
    // unknown key may hold anything until its nesting passes a limit somewhere between 200 and
    // 100,000 levels.
    const std::vector<Case> cases = {
        {"as written", kSixKeys, true},
        {"pid as a string", six_keys_with("pid", R"("4242")"), true},
        {"pid 0", six_keys_with("pid", "0"), true},
        {"pid at the top of the range", six_keys_with("pid", "4294967295"), true},
        {"negative pid", six_keys_with("pid", "-1"), false},
        {"fractional pid", six_keys_with("pid", "4242.5"), false},
        {"pid written with a fraction part", six_keys_with("pid", "4242.0"), false},
        {"pid above 32 bits", six_keys_with("pid", "4294967296"), false},
        {"pid above 64 bits", six_keys_with("pid", "184467440737095516160"), false},
        {"null pid", six_keys_with("pid", "null"), false},
        {"object pid", six_keys_with("pid", "{}"), false},
        {"missing pid", six_keys_with("pid", std::nullopt), false},
        {"state working", six_keys_with("state", R"("working")"), true},
        {"state capsule", six_keys_with("state", R"("capsule")"), true},
        {"state Live", six_keys_with("state", R"("Live")"), false},
        {"state unknown", six_keys_with("state", R"("asleep")"), false},
        {"state as a number", six_keys_with("state", "2"), false},
        {"missing state", six_keys_with("state", std::nullopt), false},
        {"missing kiv_id", six_keys_with("kiv_id", std::nullopt), false},
        {"missing started", six_keys_with("started", std::nullopt), false},
        {"missing mode", six_keys_with("mode", std::nullopt), false},
        {"missing session_id", six_keys_with("session_id", std::nullopt), false},
        {"numeric mode", six_keys_with("mode", "1"), false},
        {"null kiv_id", six_keys_with("kiv_id", "null"), false},
        {"unknown key", six_keys_with("address", R"("127.0.0.1:9")"), true},
        {"unknown key of any type", six_keys_with("extra", R"({"a":[1,2,{"b":null}]})"), true},
        {"null parent_pid", six_keys_with("parent_pid", "null"), true},
        {"null cwd", six_keys_with("cwd", "null"), true},
        {"negative parent_pid", six_keys_with("parent_pid", "-3"), false},
        {"parent_pid above 32 bits", six_keys_with("parent_pid", "4294967296"), false},
        {"parent_pid as a string", six_keys_with("parent_pid", R"("4100")"), false},
        {"numeric cwd", six_keys_with("cwd", "5"), false},
        {"numeric agent_id", six_keys_with("agent_id", "5"), false},
        {"history of strings", six_keys_with("project_history", R"(["a","b"])"), true},
        {"empty history", six_keys_with("project_history", "[]"), true},
        {"null history", six_keys_with("project_history", "null"), false},
        {"history with a number", six_keys_with("project_history", R"(["a",7])"), false},
        {"history as a string", six_keys_with("project_history", R"("a")"), false},
        {"duplicated known key", six_keys_with("mode", R"("msg","mode":"msg")"), false},
        {"duplicated unknown key", six_keys_with("x", R"(1,"x":1)"), false},
        {"equal keys in a nested object", six_keys_with("x", R"({"k":1,"k":2})"), true},
        {"keys in another order",
         R"({"state":"spine","pid":1,"session_id":"","mode":"m","started":"s","kiv_id":"k"})", true},
        {"spaces and line breaks", "{\n  \"kiv_id\": \"k\", \"started\": \"s\", \"mode\": \"m\",\n"
                                   "  \"pid\": 1, \"session_id\": \"\", \"state\": \"touch\"\n}\n", true},
        {"truncated mid-record", kSixKeys.substr(0, kSixKeys.size() / 2), false},
        {"truncated before the brace", kSixKeys.substr(0, kSixKeys.size() - 1), false},
        {"empty text", "", false},
        {"an array", "[" + kSixKeys + "]", false},
        {"trailing text", kSixKeys + "x", false},
        {"two records", kSixKeys + kSixKeys, false},
        {"byte order mark", "\xEF\xBB\xBF" + kSixKeys, false},
        {"lone surrogate escape", six_keys_with("mode", R"("\ud800")"), false},
        {"unknown key nested 200 deep", six_keys_with("x", std::string(200, '[') + std::string(200, ']')), true},
        {"unknown key nested past the limit", six_keys_with("x", std::string(100'000, '[') + std::string(100'000, ']')),
         false},
        {"brackets inside a string do not nest", six_keys_with("x", "\"" + std::string(1000, '[') + "\""), true},
    };
    for (const auto& c : cases) {
        // Only readability is compared here; what the fields hold after a successful read is
        // checked in the next test. The case name and the text are printed because the loop goes
        // on after a failure.
        EXPECT_EQ(common::parse_info_record(c.text).has_value(), c.readable) << c.name << ": " << c.text;
    }
}

TEST(InfoRecord, ReadFieldsAreTheJsonValues) {
    auto record = common::parse_info_record(six_keys_with("pid", R"("4242")"));
    ASSERT_TRUE(record);
    // Digits in quotation marks stay text: "4242" is not turned into the number 4242, so it
    // differs from the pid of the base record.
    EXPECT_EQ(record->pid, PidValue{std::string("4242")});

    record = common::parse_info_record(six_keys_with("parent_pid", "null"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->parent_pid, std::nullopt);
    EXPECT_TRUE(record->project_history.empty());
    // A null parent_pid leaves no trace in the record, which equals one whose text never had the
    // key.
    EXPECT_EQ(*record, six_key_record());

    record = common::parse_info_record(six_keys_with("state", R"("working")"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, PerchState::Working);
}

TEST(InfoRecord, StateNames) {
    const std::vector<std::pair<PerchState, std::string>> names = {
        {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"}, {PerchState::Live, "live"},
        {PerchState::Psyche, "psyche"},     {PerchState::Spine, "spine"},     {PerchState::Touch, "touch"},
        {PerchState::Working, "working"}};
    // Both directions are checked from one table, so a name changed on the writing side alone
    // would make stored records unreadable and fail here.
    for (const auto& [state, name] : names) {
        EXPECT_EQ(common::perch_state_name(state), name);
        EXPECT_EQ(common::perch_state_from_name(name), state);
    }
    // Names are matched with their case, and an unknown or empty name gives none and not a default
    // state.
    EXPECT_EQ(common::perch_state_from_name("LISTENER"), std::nullopt);
    EXPECT_EQ(common::perch_state_from_name(""), std::nullopt);
    EXPECT_EQ(InfoJson{}.state, PerchState::Listener);
}

TEST(InfoRecord, FilesReadAsNoneWhenAnythingIsWrong) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::perch_dir("a"));
    const auto path = common::info_json_path("a");
    // The perch folder exists but holds no file yet, which reads as none like the damaged files
    // below.
    EXPECT_EQ(common::read_info_record("a"), std::nullopt);

    // The first 40 characters end inside the value of started. In the second case 0xC3 opens a
    // two-byte sequence that 0x28 cannot continue, so the JSON structure is intact and just the
    // encoding is wrong.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"truncated", kSixKeys.substr(0, 40)},
        {"invalid UTF-8", six_keys_with("mode", "\"m\xC3\x28\"")},
        {"empty", ""},
    };
    for (const auto& [name, text] : bad) {
        test::spit(path, text);
        EXPECT_EQ(common::read_info_record("a"), std::nullopt) << name;
        EXPECT_EQ(common::read_info_pid(common::perch_dir("a")), std::nullopt) << name;
    }
    // The file has to go before a folder can take its name. Opening a folder fails differently
    // from a missing file, and that too must end as none and not as an exception.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(common::read_info_record("a"), std::nullopt) << "a folder";
}

TEST(InfoRecord, ReadPidGivesOnlyANumber) {
    // The two cases with a quoted pid are readable records, so none there means that the pid is
    // not a number. With -1 the record itself is unreadable; callers of read_info_pid see no
    // difference between the two.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {kSixKeys, 4242u},
        {six_keys_with("pid", R"("4242")"), std::nullopt},
        {six_keys_with("pid", R"("BUSY")"), std::nullopt},
        {six_keys_with("pid", "-1"), std::nullopt},
    };
    test::SandboxHome home;
    const auto perch = common::perch_dir("a");
    std::filesystem::create_directories(perch);
    for (const auto& [text, pid] : cases) {
        test::spit(perch / "info.json", text);
        EXPECT_EQ(common::read_info_pid(perch), pid) << text;
    }
    EXPECT_EQ(common::read_info_pid(common::perch_dir("missing")), std::nullopt);
}

TEST(InfoRecord, WriteReplacesTheWholeFile) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::perch_dir("mid-iter"));
    const auto path = common::info_json_path("mid-iter");
    // The old content is longer than the 136-byte record, so a write that did not cut the file
    // would leave x characters behind the closing brace.
    test::spit(path, std::string(500, 'x'));
    common::write_info_record("mid-iter", six_key_record());
    EXPECT_EQ(test::slurp(path), kSixKeys);
    EXPECT_EQ(common::read_info_record("mid-iter"), six_key_record());
}

TEST(InfoRecord, WriteFailuresAreFatalStops) {
    test::SandboxHome home;
    // This also creates the perch folder above it, so a missing parent cannot be the reason for
    // the failure.
    std::filesystem::create_directories(common::info_json_path("a"));  // a folder where the file goes
    try {
        common::write_info_record("a", six_key_record());
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test as well.
        ADD_FAILURE() << "no fatal stop";
    } catch (const FatalStop& stop) {
        EXPECT_TRUE(std::string(stop.what()).starts_with("Failed to write info.json: ")) << stop.what();
    }

    std::filesystem::create_directories(common::perch_dir("b"));
    InfoJson bad = six_key_record();
    // The byte 0xFF occurs nowhere in valid UTF-8, so the record cannot be turned into JSON text.
    // The perch folder exists, which leaves serialising as the step that fails.
    bad.mode = "\xFF";
    try {
        common::write_info_record("b", bad);
        ADD_FAILURE() << "no fatal stop";
    } catch (const FatalStop& stop) {
        EXPECT_TRUE(std::string(stop.what()).starts_with("Failed to serialize info.json: ")) << stop.what();
    }
    // The text must be complete before the file is opened: a failed serialisation leaves no empty
    // info.json behind.
    EXPECT_FALSE(common::entry_exists(common::info_json_path("b")));
}

TEST(InfoRecord, MarkBusyRewritesThroughTheRecordType) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::perch_dir("a"));
    const auto path = common::info_json_path("a");
    // The input has an unknown key, a null cwd and its keys out of order. After marking, the
    // unknown key and the null are gone and the order is that of the declaration, which an edit of
    // the pid text alone would not produce.
    test::spit(path, R"({"address":"127.0.0.1:5","state":"live","kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PST",)"
                     R"("mode":"msg","pid":4242,"session_id":"1767621787123456789-4242","cwd":null})");
    common::mark_info_busy(path);
    EXPECT_EQ(test::slurp(path),
              R"({"kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PST","mode":"msg","pid":"BUSY",)"
              R"("session_id":"1767621787123456789-4242","state":"live"})");
    EXPECT_EQ(common::read_info_pid(common::perch_dir("a")), std::nullopt);
    // Marking again must read the text pid it wrote itself and leave it as it is.
    common::mark_info_busy(path);
    EXPECT_EQ(common::read_info_record("a")->pid, PidValue{std::string("BUSY")});
}

TEST(InfoRecord, MarkBusyLeavesMissingAndUnreadableFilesAlone) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::perch_dir("a"));
    const auto path = common::info_json_path("a");
    common::mark_info_busy(path);
    EXPECT_FALSE(common::entry_exists(path));
    // Here even the folder is missing; marking must create neither the file nor the folder.
    common::mark_info_busy(common::perch_dir("gone") / "info.json");
    EXPECT_FALSE(common::entry_exists(common::perch_dir("gone")));

    // The capital letter makes the state unknown and the record unreadable. Rewriting it would
    // lose what the file held, so its bytes must stay the same.
    const std::string unreadable = six_keys_with("state", R"("Live")");
    test::spit(path, unreadable);
    common::mark_info_busy(path);
    EXPECT_EQ(test::slurp(path), unreadable);
}

// The start as a Unix second rides after the record's own keys: busy marking keeps it, and a value
// that is no whole number is left out rather than making the record unreadable.
TEST(InfoRecord, TheStartInstantIsKeptLastAndReadLeniently) {
    test::SandboxHome home;
    std::filesystem::create_directories(common::perch_dir("a"));
    const auto path = common::info_json_path("a");
    const std::string own = R"({"kiv_id":"mid-iter","started":"2026-01-05 14:03:07 PT","mode":"msg",)";
    // The key stands in the middle of the input and must come out behind state, its value
    // unchanged.
    test::spit(path, own + R"("started_at":1767650587,"pid":4242,"session_id":"s","state":"live"})");
    common::mark_info_busy(path);
    EXPECT_EQ(test::slurp(path), own + R"("pid":"BUSY","session_id":"s","state":"live","started_at":1767650587})");
    // The last value is whole, but as the largest unsigned 64-bit number it lies beyond the signed
    // range, and it is dropped like the text, the fraction and the null.
    for (const std::string odd : {R"("x")", "1.5", "null", "18446744073709551615"}) {
        const auto read = common::parse_info_record(own + R"("pid":1,"session_id":"s","state":"live","started_at":)" +
                                                    odd + "}");
        ASSERT_TRUE(read) << odd;
        EXPECT_EQ(read->started_at, std::nullopt) << odd;
    }
}

TEST(InfoRecord, NewRecordStartsNowWithANumericPid) {
    test::SandboxHome home;
    const auto record =
        common::new_info_record("x", "msg", 77, "sid", PerchState::Psyche, std::nullopt, std::string("C:/w"));
    EXPECT_EQ(record.kiv_id, "x");
    EXPECT_EQ(record.mode, "msg");
    EXPECT_EQ(record.pid, PidValue{77u});
    EXPECT_EQ(record.session_id, "sid");
    EXPECT_EQ(record.state, PerchState::Psyche);
    EXPECT_EQ(record.parent_pid, std::nullopt);
    EXPECT_EQ(record.parent_id, std::nullopt);
    EXPECT_EQ(record.agent_id, std::nullopt);
    EXPECT_EQ(record.cwd, "C:/w");
    EXPECT_TRUE(record.project_history.empty());
    // The time zone in the text may be the winter, the summer or the general form, so the test
    // does not depend on the day it runs.
    EXPECT_TRUE(std::regex_match(record.started, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))")))
        << record.started;
    // The text and the instant name the same second.
    ASSERT_TRUE(record.started_at);
    EXPECT_EQ(record.started, common::local_timestamp_at(*record.started_at));
    // The record above was made without a parent; this one shows that a given parent pid is
    // carried over.
    EXPECT_EQ(common::new_info_record("x", "m", 1, "", PerchState::Live, 9u, std::nullopt).parent_pid, 9u);
}

TEST(InfoRecord, SessionIdIsNanosecondsAndProcessId) {
    // Taken from the system clock just before and after the call, the two readings enclose the one
    // inside the id. All three must count nanoseconds from the same epoch to be comparable.
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string id = common::generate_session_id();
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    std::smatch match;
    // The whole id must be two runs of digits joined by a hyphen; the conversion below relies on
    // the first group being digits.
    ASSERT_TRUE(std::regex_match(id, match, std::regex(R"((\d+)-(\d+))"))) << id;
    const long long nanos = std::stoll(match[1].str());
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);
    EXPECT_EQ(match[2].str(), std::to_string(platform::current_pid()));
}

}  // namespace
}  // namespace vyr
