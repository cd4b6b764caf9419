#pragma once
// A small scenario harness in the manner of a test binary: named scenarios, some ignored unless
// asked for, each run on a thread of its own, one report line each and a closing summary.
#include <expected>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::common {

/// Thrown by a scenario to fail with its message; the harness reports the message.
class ScenarioFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Fails the calling scenario with the message.
[[noreturn]] void fail_scenario(std::string_view message);

/// One named check. It passes by returning and fails by throwing. An ignored scenario runs only
/// when the command line asks for ignored ones.
struct Scenario {
    std::string name;
    std::function<void()> body;
    bool ignored = false;
};

/// What the command line asks for: which ignored scenarios take part, and name filters (a scenario
/// is selected when its name contains any of them; no filter selects every name).
struct ScenarioSelection {
    enum class Ignored { Skip, Include, Only };
    Ignored ignored = Ignored::Skip;
    std::vector<std::string> filters;
    bool help = false;
};

/// Reads `--include-ignored`, `--ignored`, `--help` and bare filter words; the error is one line.
std::expected<ScenarioSelection, std::string> parse_scenario_args(const std::vector<std::string>& args);

/// Runs the scenarios the arguments select, all at once, prints their reports and the summary to
/// standard output and ends the process: 0 when nothing failed, 101 when anything did, 2 for bad
/// arguments. While scenarios run, a poll loop that ends the process is held until every scenario
/// has reported, so the status is always the harness's own.
[[noreturn]] void run_scenarios(const std::vector<Scenario>& scenarios, const std::vector<std::string>& args);

}  // namespace vyr::common
