// Times kiv shows are instants, right in every zone and across a change of zone between an agent's
// start and a look at it: the same scenario run with the kiv program under several zones (one with
// summer time, one with a half-hour offset).
//
// A Linux program: it gives each kiv child its own TZ. The Windows build registers it with
// VYR_WINDOWS_KIV naming kiv.exe, which it then runs through Wine (see support/wine_kiv.h for why
// a Windows test program could not).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/kivery.h"
#include "kiv/new_alarm.h"
#include "platform/capture.h"
#include "platform/files.h"
#include "support/agent_home.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"
#include "support/wine_kiv.h"

namespace vyr::test {
namespace {

constexpr int kStart = 60000;  // generous: under Wine every program start goes through one wineserver

// Los Angeles has summer time, Tokyo none, Lord Howe a half-hour one. Wine gets Lord Howe wrong
// (it assumes every summer time is one hour ahead: +11:30 where the zone says +11:00), so the
// Windows leg leaves it out.
std::vector<std::string> zones() {
    std::vector<std::string> out{"America/Los_Angeles", "Asia/Tokyo", "UTC"};
    if (!windows_kiv_program()) out.push_back("Australia/Lord_Howe");
    return out;
}

// The zone's offset at the instant as ISO 8601 writes it ("-08:00"), from the system's own `date`.
std::string offset_in(const std::string& zone, std::int64_t instant) {
    const auto r = platform::run_and_capture("env", {"TZ=" + zone, "date", "-d", "@" + std::to_string(instant), "+%:z"});
    if (!r || r->status != 0 || r->out.size() < 6) throw std::runtime_error("date cannot tell the offset of " + zone);
    return r->out.substr(0, 6);
}

// The ISO 8601 text of the instant in the zone.
std::string iso_in(const std::string& zone, std::int64_t instant) {
    const std::string offset = offset_in(zone, instant);
    const int sign = offset[0] == '-' ? -1 : 1;
    const int seconds = sign * (std::stoi(offset.substr(1, 2)) * 3600 + std::stoi(offset.substr(4, 2)) * 60);
    return common::format_iso_at_offset(instant, seconds);
}

// The STARTED cell of each row of the `kiv agents` table.
std::vector<std::string> started_cells(const std::string& table) {
    const std::size_t from = table.find("STARTED"), to = table.find("LAST ACTIVE");
    std::vector<std::string> cells;
    for (std::size_t line = table.find('\n') + 1; line < table.size(); line = table.find('\n', line) + 1) {
        std::string cell = table.substr(line + from, to - from);
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
    }
    return cells;
}

// A home whose kiv children run in a zone each: the Linux kiv, or kiv.exe through Wine.
class ZonedHome {
public:
    KivOptions options(const std::string& zone) const {
        KivOptions o = home_.options({{"TZ", zone}});
        return windows_kiv_program() ? through_wine(std::move(o)) : o;
    }
    std::vector<std::string> args(std::vector<std::string> args) const {
        return windows_kiv_program() ? wine_kiv_args(std::move(args)) : args;
    }
    KivResult run(const std::string& zone, std::vector<std::string> a) const {
        return run_kiv(args(std::move(a)), options(zone), kStart);
    }
    std::unique_ptr<KivChild> start_poll(const std::string& zone, const std::string& id) const {
        return std::make_unique<KivChild>(args(poll_args(id)), options(zone));
    }

private:
    AgentHome home_;
};

// Agents started in each zone, looked at from each zone: every look gives each agent the start
// instant it had (within the seconds the start took), shown in the looking zone's offset, and
// "ago" in the table.
TEST(KivTimes, StartTimesAreTheSameInstantFromEveryZone) {
    ZonedHome home;
    const auto all = zones();
    const std::int64_t before = kiv::now_secs();
    std::vector<std::unique_ptr<KivChild>> agents;
    for (std::size_t i = 0; i < all.size(); ++i) {
        agents.push_back(home.start_poll(all[i], "z" + std::to_string(i)));
    }
    // READY comes before the loop records its start and registers; the idle marker comes after both.
    for (std::size_t i = 0; i < agents.size(); ++i) {
        ASSERT_TRUE(wait_until_listening("z" + std::to_string(i), kStart)) << agents[i]->err();
    }
    const std::int64_t after = kiv::now_secs();

    for (const auto& view : all) {
        SCOPED_TRACE("viewed under " + view);
        const auto json = home.run(view, {"agents", "--json"});
        ASSERT_EQ(json.status, 0) << json.err;
        const auto roster = nlohmann::ordered_json::parse(json.out);
        ASSERT_EQ(roster.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE("started under " + all[i]);
            const auto& agent = roster[i];
            ASSERT_TRUE(agent["started_at"].is_number_integer()) << agent.dump();
            const std::int64_t started = agent["started_at"];
            EXPECT_GE(started, before);
            EXPECT_LE(started, after);
            EXPECT_EQ(agent["started_time"], iso_in(view, started));
        }
        const auto table = home.run(view, {"agents"});
        ASSERT_EQ(table.status, 0) << table.err;
        for (const auto& cell : started_cells(table.out)) {
            EXPECT_TRUE(cell == "now" || cell.ends_with(" ago")) << table.out;
        }
        EXPECT_EQ(started_cells(table.out).size(), all.size()) << table.out;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(home.run("UTC", {"stop", "z" + std::to_string(i)}).status, 0);
        EXPECT_EQ(agents[i]->wait_exit(kStart), 0);
    }
}

// A record from a release that kept only the text: a PST or PDT label names its offset; a PT start,
// written under some other zone, is placed by the record's last write.
TEST(KivTimes, RecordsWithoutTheInstantArePlacedByTheirLabelOrLastWrite) {
    const std::int64_t now = kiv::now_secs();
    const auto wall = [&](std::int32_t offset) {
        std::string text = common::format_iso_at_offset(now, offset).substr(0, 19);
        text[10] = ' ';
        return text;
    };
    const struct {
        std::string started;
        std::int64_t instant;
    } cases[] = {
        {wall(-8 * 3600) + " PST", now},
        {wall(-7 * 3600) + " PDT", now},
        {wall(9 * 3600) + " PT", now},          // Tokyo
        {wall(0) + " PT", now},                 // UTC
        {wall(-9 * 3600 - 1800) + " PT", now},  // the Marquesas, half an hour off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.started);
        ZonedHome home;
        const auto record = common::info_json_path("old");
        spit(record, R"({"kiv_id":"old","started":")" + c.started +
                         R"(","mode":"msg","pid":1,"session_id":"s","state":"listener"})");
        // Rewritten a few seconds after the start, as the record of a loop that took a delivery is.
        std::filesystem::last_write_time(record, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
                                                     std::chrono::seconds(now + 5))));
        for (const auto& view : zones()) {
            const auto r = home.run(view, {"agents", "--json"});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto roster = nlohmann::ordered_json::parse(r.out);
            ASSERT_EQ(roster.size(), 1u);
            EXPECT_EQ(roster[0]["started_at"], c.instant) << view;
            EXPECT_EQ(roster[0]["started"], c.started);
        }
    }
}

// A due time typed as a clock time or a day is read in the zone kiv runs in; a local time that
// the zone's clock skips is refused, one it repeats is the first of the two.
TEST(KivTimes, PulseDueTimesAreReadInTheZoneOfTheCommand) {
    for (const auto& zone : zones()) {
        SCOPED_TRACE(zone);
        ZonedHome home;
        const std::int64_t before = kiv::now_secs();
        const auto nine = home.run(zone, {"pulse", "add", "a", "--at", "09:00", "x", "--json", "--new-agent"});
        ASSERT_EQ(nine.status, 0) << nine.err;
        const auto pulse = nlohmann::ordered_json::parse(nine.out);
        const std::int64_t due = pulse["due_at"];
        EXPECT_GT(due, before);
        EXPECT_LE(due, before + 86400 + 3600);  // a day, and the hour a clock change may add
        EXPECT_EQ(pulse["due_time"], iso_in(zone, due));
        EXPECT_EQ(pulse["due_time"].get<std::string>().substr(10, 9), "T09:00:00");
        const auto short_hour = home.run(zone, {"pulse", "add", "a", "--at", "9:00", "x", "--json", "--new-agent"});
        ASSERT_EQ(short_hour.status, 0) << short_hour.err;
        EXPECT_EQ(nlohmann::ordered_json::parse(short_hour.out)["due_at"], due);

        const auto tomorrow = home.run(zone, {"pulse", "add", "a", "--at", "tomorrow 09:00", "x", "--json", "--new-agent"});
        ASSERT_EQ(tomorrow.status, 0) << tomorrow.err;
        const std::int64_t next_day = nlohmann::ordered_json::parse(tomorrow.out)["due_at"];
        EXPECT_TRUE(next_day == due || next_day == due + 86400 || next_day - due == 86400 - 3600 ||
                    next_day - due == 86400 + 3600)
            << next_day << " " << due;
        EXPECT_GT(next_day, before + 3600);
    }
    const struct {
        std::string zone;
        std::string at;
        int status;
        std::string out_due;  // the due time pulse add names
        std::string err;
    } cases[] = {
        {"America/Los_Angeles", "2027-03-14T02:30", 2, "",
         "kiv: --at 2027-03-14T02:30 names a time the clock here skips (it moves from -08:00 to -07:00 then); give "
         "a time outside the change, or an offset such as 2027-03-14T02:30-08:00\n"},
        {"America/Los_Angeles", "2027-03-14T03:30", 0, "2027-03-14T03:30:00-07:00", ""},
        {"America/Los_Angeles", "2027-03-14T01:59:59", 0, "2027-03-14T01:59:59-08:00", ""},
        {"America/Los_Angeles", "2027-11-07T01:30", 0, "2027-11-07T01:30:00-07:00", ""},
        {"America/Los_Angeles", "2027-03-14T02:30-08:00", 0, "2027-03-14T03:30:00-07:00", ""},
        {"Asia/Tokyo", "2027-03-14T02:30", 0, "2027-03-14T02:30:00+09:00", ""},
        {"UTC", "2027-03-14T02:30", 0, "2027-03-14T02:30:00+00:00", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.at);
        ZonedHome home;
        const auto r = home.run(c.zone, {"pulse", "add", "a", "--at", c.at, "x", "--new-agent"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_TRUE(r.out.starts_with("added pulse #1 of a, due " + c.out_due + " (in ")) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
}  // namespace vyr::test
