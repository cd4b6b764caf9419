#pragma once
// The console interrupt hook: Ctrl+C and friends only set a flag that the poll loop reads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyr::platform {

/// Installs the process's one interrupt handler, which sets the flag and does nothing else
/// (POSIX: SIGINT and SIGTERM; Windows: Ctrl+C, Ctrl+Break and console close). Only the first
/// call in a process installs it and returns true; later calls return false and change nothing.
/// True means the handler refers to the flag from now on, so it must live as long as the process.
bool install_interrupt_flag(std::atomic<bool>& flag);

/// The most bytes a knock may carry.
inline constexpr std::size_t kMaxKnockBytes = 128;

/// From now on the handler, once it has set the flag, also connects to 127.0.0.1:port, writes the
/// knock's bytes (none: an empty knock; longer than kMaxKnockBytes: none) and closes: a wait on
/// the listener at that port then ends at once instead of running out its slice. The bytes let a
/// listener that cannot tell who connected see that the knock comes from its own process. 0 stops it.
void wake_on_interrupt(std::uint16_t port, std::string_view knock = {});

/// How long the handler of a console close event holds the system back (Windows ends the
/// process when the handler returns, and by force about 5 s after the event), so the loop can
/// run its exit's clean-up first.
inline constexpr std::chrono::milliseconds kCloseGrace{4000};

/// The ways a user or a service manager asks a console program to end.
enum class InterruptKind { Interrupt, Terminate, Close };

/// Delivers an interrupt to this process as the console would (POSIX: SIGINT or SIGTERM;
/// Windows: Ctrl+C or Ctrl+Break to every process of this console; Close runs the handler for
/// the console close event on a thread of its own and returns when the handler does). False
/// when the platform refused, e.g. a process without a console, or a kind it does not have.
bool raise_interrupt(InterruptKind kind);

/// While a hand-off child runs (a pid other than 0), the interrupts that reach this process are
/// passed on to it, one that came just before included; 0 ends that. POSIX only: a Windows console
/// delivers its events to the child itself.
void pass_interrupts_to(std::uint32_t child_pid);

}  // namespace vyr::platform
