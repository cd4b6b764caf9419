#include "platform/interrupt.h"

#include <windows.h>

namespace vyr::platform {
namespace {

// The one flag the handler may touch; set once, by the first install.
std::atomic<std::atomic<bool>*> interrupt_target{nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (auto* flag = interrupt_target.load()) flag->store(true);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool install_interrupt_flag(std::atomic<bool>& flag) {
    std::atomic<bool>* expected = nullptr;
    if (!interrupt_target.compare_exchange_strong(expected, &flag)) return false;
    if (SetConsoleCtrlHandler(on_console_event, TRUE)) return true;
    // Nothing refers to the flag, so its owner may free it; a later call may try again.
    interrupt_target.store(nullptr);
    return false;
}

}  // namespace vyr::platform

namespace vyr::platform {

bool raise_interrupt(InterruptKind kind) {
    return GenerateConsoleCtrlEvent(kind == InterruptKind::Interrupt ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0) != 0;
}

}  // namespace vyr::platform
