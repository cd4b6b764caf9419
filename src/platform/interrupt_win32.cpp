#include "platform/interrupt.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "platform/interrupt_knock.h"
#include "platform/sockets.h"

namespace vyr::platform {
namespace {

// The one flag the handler may touch; set once, by the first install.
std::atomic<std::atomic<bool>*> interrupt_target{nullptr};

// The handler runs on a thread of its own, so it may connect and write like any other code.
void knock_on_wake_port() {
    const std::uint16_t port = knock::port.load();
    if (port == 0) return;
    const auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    if (!address) return;
    auto connection = connect_with_timeout(*address, std::chrono::milliseconds(1000));
    if (!connection) return;
    std::string_view bytes(knock::bytes.data(), knock::size.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (!bytes.empty()) {
        const auto written = write_some(*connection, bytes, deadline);
        if (!written || *written == 0) break;
        bytes.remove_prefix(*written);
    }
    close_socket(*connection);
}

void set_flag_and_wake(std::atomic<bool>* flag) {
    flag->store(true);
    knock_on_wake_port();
}

// The system ends the process as soon as the handler of a close event returns; holding it here
// lets the loop notice the flag and run its exit, which ends the process (this thread included).
void hold_for_clean_up() {
    const auto until = std::chrono::steady_clock::now() + kCloseGrace;
    while (std::chrono::steady_clock::now() < until) Sleep(20);
}

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    auto* flag = interrupt_target.load();
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (flag) set_flag_and_wake(flag);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            if (flag) {
                set_flag_and_wake(flag);
                hold_for_clean_up();
            }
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

bool raise_interrupt(InterruptKind kind) {
    if (kind == InterruptKind::Close) {
        // A console cannot be asked to send its close event; the handler is run the way the
        // system runs it.
        std::thread([] { on_console_event(CTRL_CLOSE_EVENT); }).join();
        return true;
    }
    return GenerateConsoleCtrlEvent(kind == InterruptKind::Interrupt ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0) != 0;
}

void pass_interrupts_to(std::uint32_t) {}

}  // namespace vyr::platform
