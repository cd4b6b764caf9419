#include "platform/interrupt.h"

#include <signal.h>

namespace vyr::platform {
namespace {

// The one flag the handler may touch; set once, by the first install.
std::atomic<std::atomic<bool>*> interrupt_target{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

void on_interrupt(int) {
    if (auto* flag = interrupt_target.load()) flag->store(true);
}

}  // namespace

bool install_interrupt_flag(std::atomic<bool>& flag) {
    std::atomic<bool>* expected = nullptr;
    if (!interrupt_target.compare_exchange_strong(expected, &flag)) return false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep an interrupt from failing a read or a wait half-way; the loop sees the flag.
    action.sa_flags = SA_RESTART;
    const bool on_interrupt_signal = ::sigaction(SIGINT, &action, nullptr) == 0;
    const bool on_terminate_signal = ::sigaction(SIGTERM, &action, nullptr) == 0;
    if (on_interrupt_signal || on_terminate_signal) return true;
    // Nothing refers to the flag, so its owner may free it; a later call may try again.
    interrupt_target.store(nullptr);
    return false;
}

}  // namespace vyr::platform

namespace vyr::platform {

bool raise_interrupt(InterruptKind kind) { return ::raise(kind == InterruptKind::Interrupt ? SIGINT : SIGTERM) == 0; }

}  // namespace vyr::platform
