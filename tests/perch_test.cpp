/*
 * Checks the folder an agent perches in and the clock helpers that render times as text. The perch
 * tests lay out marker files and inbox messages in a sandbox, call clear_perch or the marker
 * functions, and look at what remains on disk. Most time tests pass the instant and the UTC offset
 * in seconds, so their results do not depend on the host's zone; those that use the local zone
 * check just the shape of the text.
 */
#include "common/perch.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "support/sandbox.h"

namespace vyr::common {
namespace {

namespace fs = std::filesystem;

// The match is case-sensitive and looks at the last extension alone. ".msg" fails because a
// leading dot starts a hidden name, not an extension, and "a.msg." fails because its last
// extension is a bare dot.
TEST(MessageFile, OnlyTheLastExtensionExactlyMsgCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"a.msg", true}, {"b.MSG", false}, {"c.msg.bak", false}, {"d", false},
        {".msg", false}, {"x.y.msg", true}, {"msg", false}, {"a.msg.", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_message_file(name), expected) << name;
}

TEST(ClearPerch, RemovesMarkersAndInboxMessagesOnly) {
    test::SandboxHome home;
    const Path perch = perch_dir("alpha");
    for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", ".stop", "info.json", "status"}) {
        test::spit(perch / name, "");
    }
    for (const char* name : {"a.msg", "b.MSG", "c.msg.bak", "d", ".msg"}) test::spit(perch / "inbox" / name, "");
    // A folder whose name ends in .msg is no message, so it must outlast the clearing.
    fs::create_directories(perch / "inbox" / "sub.msg");

    clear_perch(perch, "alpha");

    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
        EXPECT_FALSE(fs::exists(perch / gone)) << gone;
    }
    // The stop marker, info.json and status are not part of what a clearing resets, so adding a
    // name to the removed set needs a change here too.
    for (const char* kept : {".stop", "info.json", "status", "inbox/b.MSG", "inbox/c.msg.bak", "inbox/d", "inbox/.msg",
                             "inbox/sub.msg"}) {
        EXPECT_TRUE(fs::exists(perch / kept)) << kept;
    }
}

TEST(ClearPerch, FoldersBearingMarkerNamesAreNoMarkers) {
    test::SandboxHome home;
    const Path perch = perch_dir("alpha");
    const char* markers[] = {"ready", "poison", ".idle-ready", ".has-messages"};
    // These folders are empty, so a plain fs::remove would delete them. They survive only if the
    // kind of entry is checked before removal.
    for (const char* name : markers) fs::create_directories(perch / name);
    clear_perch(perch, "alpha");
    clear_idle_ready("alpha");
    for (const char* name : markers) EXPECT_TRUE(fs::is_directory(perch / name)) << name;
}

TEST(ClearPerch, EmptyPerchWithoutInboxIsFine) {
    test::SandboxHome home;
    const Path perch = perch_dir("alpha");
    fs::create_directories(perch);
    clear_perch(perch, "alpha");
    EXPECT_TRUE(fs::is_empty(perch));
    // A perch that does not exist is accepted as well: the call must return without throwing.
    clear_perch(home.root() / "missing", "x");
}

TEST(Markers, IdleReadyRoundTripAndSilentFailures) {
    test::SandboxHome home;
    fs::create_directories(perch_dir("a"));
    EXPECT_FALSE(idle_ready_exists("a"));
    set_idle_ready("a");
    EXPECT_TRUE(idle_ready_exists("a"));
    EXPECT_EQ(idle_ready_path("a"), perch_dir("a") / ".idle-ready");
    clear_idle_ready("a");
    EXPECT_FALSE(idle_ready_exists("a"));
    // Clearing a marker that is already gone does nothing, so callers need not check first.
    clear_idle_ready("a");
    set_idle_ready("no-perch");  // a missing perch is not created
    touch_has_messages("no-perch");
    EXPECT_FALSE(fs::exists(perch_dir("no-perch")));
    touch_has_messages("a");
    EXPECT_TRUE(fs::exists(perch_dir("a") / ".has-messages"));
}

TEST(LocalTimestamp, LabelComesFromTheOffsetAlone) {
    // 2026-01-05 22:03:07 UTC
    const std::int64_t instant = 1767650587;
    // Only -28800 (UTC-8) gives PST and only -25200 (UTC-7) gives PDT; the other offsets get PT.
    // The date plays no part, which is why a January instant can read PDT.
    const std::pair<std::int32_t, const char*> cases[] = {
        {-28800, "2026-01-05 14:03:07 PST"},
        {-25200, "2026-01-05 15:03:07 PDT"},
        {3600, "2026-01-05 23:03:07 PT"},
        {0, "2026-01-05 22:03:07 PT"},
        {-18000, "2026-01-05 17:03:07 PT"},
    };
    for (const auto& [offset, text] : cases) EXPECT_EQ(format_local_timestamp(instant, offset), text) << offset;
}

TEST(LocalTimestamp, MidnightAndLeapDay) {
    // This instant is midnight, and one second less must land on 29 February, as 2028 is a leap
    // year.
    EXPECT_EQ(format_local_timestamp(1835481600, 0), "2028-03-01 00:00:00 PT");
    EXPECT_EQ(format_local_timestamp(1835481600 - 1, 0), "2028-02-29 23:59:59 PT");
}

TEST(LocalTimestamp, NowHasTheFixedShape) {
    const std::string text = local_timestamp();
    // The date and time take 19 characters, then a space and a label of at least two, so 22 is the
    // least. The size is asserted first because the checks below index into the text.
    ASSERT_GE(text.size(), 22u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], ' ');
    const std::string label = text.substr(20);
    EXPECT_TRUE(label == "PST" || label == "PDT" || label == "PT") << text;
}

TEST(IsoTime, ProlepticCalendarAtAnyOffset) {
    // The offset is added before the date is split: 22:03:07 plus 19800 seconds (5:30) passes
    // midnight and gives 03:33:07 on the 6th. Epoch -1 needs division that rounds down, since
    // rounding toward zero would put it on 1 January 1970. Years are padded to four digits but may
    // grow to five.
    const std::tuple<std::int64_t, std::int32_t, const char*> cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {0, -28800, "1969-12-31T16:00:00-08:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {1767650587, 19800, "2026-01-06T03:33:07+05:30"},
        {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
        {253402300800, 0, "10000-01-01T00:00:00+00:00"},
    };
    for (const auto& [epoch, offset, text] : cases) EXPECT_EQ(format_iso_at_offset(epoch, offset), text) << epoch;
    // The extremes render without overflow and keep the pattern's shape.
    for (std::int64_t epoch : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        // The host's offset is unknown here, so the test looks for the T between date and time and
        // not for a full value.
        const std::string text = local_iso_time(epoch);
        EXPECT_NE(text.find('T'), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vyr::common
