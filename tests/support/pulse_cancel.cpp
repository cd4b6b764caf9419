#include "support/pulse_cancel.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(kiv::load_pulse_file(kiv::pulse_file_path("a")).first, c.left);
    }
}

}  // namespace vyr::test
