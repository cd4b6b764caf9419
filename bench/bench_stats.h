#pragma once
// Order statistics and table lines shared by the benchmark programs (header only: every .cpp
// in this folder is a program of its own).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vyr::bench {

/// min, median, p99 (nearest rank) and max of a set of samples.
struct Spread {
    std::size_t n = 0;
    double min = 0, median = 0, p99 = 0, max = 0;
};

inline Spread spread_of(std::vector<double> samples) {
    Spread s;
    s.n = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    const auto rank = [&](double q) {
        const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
        return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
    };
    s.min = samples.front();
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    s.max = samples.back();
    return s;
}

inline void print_spread_header(const char* first_column, const char* unit) {
    std::printf("%-34s %6s %10s %10s %10s %10s   (%s)\n", first_column, "n", "min", "median", "p99", "max", unit);
}

inline void print_spread_row(const std::string& name, const Spread& s) {
    std::printf("%-34s %6zu %10.3f %10.3f %10.3f %10.3f\n", name.c_str(), s.n, s.min, s.median, s.p99, s.max);
}

template <typename Clock, typename Duration>
double ms_between(std::chrono::time_point<Clock, Duration> from, std::chrono::time_point<Clock, Duration> to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// The wall-clock instant of a whole Unix second, as pulses fall due.
inline std::chrono::system_clock::time_point wall_at(std::int64_t epoch) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(epoch));
}

/// The text between the first '>' and "</EVENT>" of an event line.
inline std::string event_content(const std::string& line) {
    const auto open = line.find('>');
    const auto close = line.rfind("</EVENT>");
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return line.substr(open + 1, close - open - 1);
}

/// One line of the targets' summary that scripts/bench.sh gathers at the end of a run.
inline void target_line(const char* figure, double value, const char* unit, double floor, double target_ratio) {
    const double ratio = floor > 0 ? value / floor : 0;
    std::printf("TARGET | %s | %.2f %s | floor %.2f %s | %.2fx | target <= %.2fx: %s\n", figure, value, unit, floor,
                unit, ratio, target_ratio, floor > 0 && ratio <= target_ratio ? "met" : "missed");
}


/// A figure against a fixed limit, for the same summary.
inline void limit_line(const char* figure, double value, const char* unit, double limit) {
    std::printf("TARGET | %s | %.0f %s | limit %.0f %s | | %s\n", figure, value, unit, limit, unit,
                value <= limit ? "met" : "missed");
}

/// The same summary line for a figure with a least value instead of a floor.
inline void minimum_line(const char* figure, double value, const char* unit, double minimum) {
    std::printf("TARGET | %s | %.0f %s | at least %.0f %s | | %s\n", figure, value, unit, minimum, unit,
                value >= minimum ? "met" : "missed");
}

/// CPU seconds of what a benchmark measures and of its floor over one window of the run.
struct CpuWindow {
    double value = -1;
    double floor = -1;
    double seconds = 0;
    bool read() const { return value >= 0 && floor > 0; }
    double ratio() const { return read() ? value / floor : 0; }
};

/// The window whose ratio to its floor is the middle one of the run's windows. The machine is
/// shared: a neighbour's burst that falls on one window moves its ratio by a tenth or more, so a
/// run measures an odd number of windows and gives the middle one beside all of them.
inline CpuWindow median_window(std::vector<CpuWindow> windows) {
    std::ranges::sort(windows, {}, &CpuWindow::ratio);
    return windows.empty() ? CpuWindow{} : windows[windows.size() / 2];
}

}  // namespace vyr::bench
