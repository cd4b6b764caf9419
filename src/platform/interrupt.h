#pragma once
// The console interrupt hook: Ctrl+C and friends only set a flag that the poll loop reads.
#include <atomic>

namespace vyr::platform {

/// Installs the process's one interrupt handler, which sets the flag and does nothing else
/// (POSIX: SIGINT and SIGTERM; Windows: Ctrl+C, Ctrl+Break and console close). Only the first
/// call in a process installs it and returns true; later calls return false and change nothing.
/// True means the handler refers to the flag from now on, so it must live as long as the process.
bool install_interrupt_flag(std::atomic<bool>& flag);

/// The two ways a user or a service manager asks a console program to end.
enum class InterruptKind { Interrupt, Terminate };

/// Delivers an interrupt to this process as the console would (POSIX: SIGINT or SIGTERM;
/// Windows: Ctrl+C or Ctrl+Break to every process of this console). False when the platform
/// refused, e.g. a process without a console.
bool raise_interrupt(InterruptKind kind);

}  // namespace vyr::platform
