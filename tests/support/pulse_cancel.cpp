#include "support/pulse_cancel.h"

#include <gtest/gtest.h>

#include <set>

#include "support/kiv_child.h"
#include "support/sandbox.h"

namespace vyr::test {

void expect_pulse_cancel_cases(const std::vector<kiv::PulseEntry>& planted, const std::vector<PulseCancelCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.selector));
        SandboxHome home;
        for (const auto& entry : planted) ASSERT_TRUE(kiv::add_pulse("a", entry.epoch, entry.message));
        std::vector<std::string> args{"pulse", "cancel", "a"};
        args.insert(args.end(), c.selector.begin(), c.selector.end());
        const auto r = run_kiv(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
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
