// mid_iteration_alarm: checks that a running poll loop fires a timed pulse promptly, both one
// that is overdue when the loop starts and one added while the loop waits.
#include <chrono>
#include <thread>
#include <vector>

#include "common/perch.h"
#include "kiv/new_alarm.h"
#include "platform/console.h"
#include "scenarios/harness.h"
#include "scenarios/sandbox.h"

namespace {

using namespace std::chrono_literals;
using namespace vyr;

constexpr auto kFireTimeout = 5s;

void mid_iteration_alarm_fires_within_5s() {
    kiv::setup_sandbox();
    const std::string id = kiv::make_agent_id("mid-iter");
    kiv::cleanup_agent(id);
    std::thread poll = kiv::spawn_poll_thread(id);
    // Long enough for the loop to be inside its wait cycle when the pulse arrives.
    std::this_thread::sleep_for(2s);
    (void)kiv::add_pulse(id, kiv::now_secs() + 2, "mid-iter-fire-me");
    // Without the marker the idle delivery leaves the fired pulse in the spool for the watch to see.
    common::clear_idle_ready(id);
    const bool fired = kiv::wait_for_fire(id, kFireTimeout);
    poll.detach();
    kiv::cleanup_agent(id);
    if (!fired) common::fail_scenario("mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)");
}

void startup_scan_still_fires_within_5s() {
    kiv::setup_sandbox();
    const std::string id = kiv::make_agent_id("startup-scan");
    kiv::cleanup_agent(id);
    // Already overdue: only the loop's start-up scan can fire it.
    (void)kiv::add_pulse(id, kiv::now_secs() - 5, "startup-scan-fire-me");
    std::thread poll = kiv::spawn_poll_thread(id);
    const bool fired = kiv::wait_for_fire(id, kFireTimeout);
    poll.detach();
    kiv::cleanup_agent(id);
    if (!fired) common::fail_scenario("startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)");
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_std_streams();
    auto args = platform::command_line_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    const std::vector<common::Scenario> scenarios = {
        {"mid_iteration_alarm_fires_within_5s", mid_iteration_alarm_fires_within_5s, /*ignored=*/true},
        {"startup_scan_still_fires_within_5s", startup_scan_still_fires_within_5s, /*ignored=*/true},
    };
    common::run_scenarios(scenarios, args);
}
