#pragma once
// One line per new problem, not one per turn while it lasts: each of the bridge's threads keeps
// its own, so a problem of one is not hidden by the other's.
#include <functional>
#include <string>

namespace vyr::fleet {

struct ProblemLog {
    std::function<void(const std::string&)> say;
    std::string last;

    void report(const std::string& problem) {
        if (problem == last) return;
        last = problem;
        say(problem);
    }
    void clear() { last.clear(); }
};

}  // namespace vyr::fleet
