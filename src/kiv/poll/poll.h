#pragma once
// The agent's blocking wait: run_poll and the one way it ends the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vyr::kiv {

/// Serves one agent until an exit ends the process; returns only in once mode after a delivery.
void run_poll(const std::string& id, const std::string& mode, bool force, bool live, bool psyche,
              std::uint64_t interval_ms, std::optional<std::string> session_id,
              std::optional<std::uint64_t> trigger_after_secs, bool once);

/// The end of a turn's wait: interval_ms from now, or sooner when the next pulse falls due first,
/// or at `drain_at` when due pulses wait to be drained (now, or when a failed try may be repeated).
std::chrono::steady_clock::time_point compute_deadline(
    std::uint64_t interval_ms, std::optional<std::int64_t> next_epoch,
    std::optional<std::chrono::steady_clock::time_point> drain_at = std::nullopt);

/// Flushes both standard streams and ends the process with the status, without running other
/// threads' destructors. When a handler is installed it is called instead and must not return.
[[noreturn]] void end_process(int status);

/// Installs the handler end_process calls instead of ending the process at once (the scenario
/// harness holds a loop's exit until every scenario has reported). An empty function removes it.
void set_end_process_handler(std::function<void(int)> handler);

}  // namespace vyr::kiv
