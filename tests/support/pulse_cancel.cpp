#include "support/pulse_cancel.h"

#include <gtest/gtest.h>

#include <set>

#include "common/clock.h"
#include "common/human_time.h"
#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {
namespace {

// The expected text with each "{due:<second>}" as kiv shows a second long past at `now`.
std::string with_due_times(std::string text, std::int64_t now) {
    for (std::size_t at = text.find("{due:"); at != std::string::npos; at = text.find("{due:", at)) {
        const std::size_t end = text.find('}', at);
        const std::int64_t due = std::stoll(text.substr(at + 5, end - at - 5));
        const std::string shown =
            common::local_iso_time(due) + " (overdue " + common::short_duration(now - due) + ")";
        text.replace(at, end + 1 - at, shown);
        at += shown.size();
    }
    return text;
}

}  // namespace

void expect_pulse_cancel_cases(const std::vector<kiv::PulseEntry>& planted, const std::vector<PulseCancelCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.selector));
        SandboxHome home;
        for (const auto& entry : planted) ASSERT_TRUE(kiv::add_pulse("a", entry.epoch, entry.message));
        std::vector<std::string> args{"pulse", "cancel", "a"};
        args.insert(args.end(), c.selector.begin(), c.selector.end());
        const auto before = kiv::now_secs();
        const auto r = run_kiv(args);
        const auto after = kiv::now_secs();
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out == with_due_times(c.out, before) || r.out == with_due_times(c.out, after))
            << r.out << "not\n" << with_due_times(c.out, before);
        EXPECT_EQ(r.err, c.err);
        // Planted in order, the pulses carry the serials 1, 2, 3, …: each one left keeps its own
        // (twins differ only there, so the cases name what is left by text and time).
        auto left = kiv::load_pulse_file(kiv::pulse_file_path("a")).first;
        std::set<std::int64_t> serials;
        for (auto& entry : left) {
            ASSERT_TRUE(entry.serial && *entry.serial >= 1 &&
                        static_cast<std::size_t>(*entry.serial) <= planted.size());
            EXPECT_EQ(planted[*entry.serial - 1].message, entry.message);
            EXPECT_EQ(planted[*entry.serial - 1].epoch, entry.epoch);
            EXPECT_TRUE(serials.insert(*entry.serial).second) << "serial " << *entry.serial << " twice";
            entry.serial.reset();
        }
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace vyr::test
