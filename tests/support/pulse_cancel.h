#pragma once
// A table of `kiv pulse cancel a <selector…>` cases, each run against a fresh home that holds the
// same planted pulses of agent a: the real kiv's status, both streams, and the pulses left.
#include <string>
#include <vector>

#include "kiv/new_alarm.h"

namespace vyr::test {

struct PulseCancelCase {
    std::vector<std::string> selector;
    int status;
    std::string out;  // "{due:300}" stands for how kiv shows that due second: its local time and "(overdue …)"
    std::string err;
    std::vector<kiv::PulseEntry> left;
};

void expect_pulse_cancel_cases(const std::vector<kiv::PulseEntry>& planted, const std::vector<PulseCancelCase>& cases);

}  // namespace vyr::test
