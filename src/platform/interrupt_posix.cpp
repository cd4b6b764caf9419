#include "platform/interrupt.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/interrupt_knock.h"

namespace vyr::platform {
namespace {

// The one flag the handler may touch; set once, by the first install.
std::atomic<std::atomic<bool>*> interrupt_target{nullptr};
// The hand-off child that interrupts are passed on to, and the last signal that came.
std::atomic<pid_t> pass_target{0};
std::atomic<int> last_signal{0};
// How long the handler waits for the handshake before it writes; loopback completes it at once
// unless the listener's backlog is full.
constexpr int kKnockConnectMs = 200;
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint16_t>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// socket, connect, poll, send and close are async-signal-safe. The connect does not block: on
// loopback the system completes the handshake by itself, and the close after the knock's bytes
// leaves the listener a connection that ends after them.
void knock_on_wake_port() {
    const std::uint16_t port = knock::port.load();
    if (port == 0) return;
    const int saved_errno = errno;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool started =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS;
        const std::size_t size = knock::size.load();
        pollfd writable{fd, POLLOUT, 0};
        if (started && size > 0 && ::poll(&writable, 1, kKnockConnectMs) == 1 && (writable.revents & POLLOUT) != 0) {
            (void)::send(fd, knock::bytes.data(), size, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    errno = saved_errno;
}

void on_interrupt(int signal_number) {
    last_signal.store(signal_number);
    if (auto* flag = interrupt_target.load()) flag->store(true);
    knock_on_wake_port();
    // kill is async-signal-safe; the parent keeps waiting and ends with the child's status.
    if (const pid_t child = pass_target.load(); child > 0) ::kill(child, signal_number);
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

bool raise_interrupt(InterruptKind kind) {
    if (kind == InterruptKind::Close) return false;
    return ::raise(kind == InterruptKind::Interrupt ? SIGINT : SIGTERM) == 0;
}

void pass_interrupts_to(std::uint32_t child_pid) {
    const pid_t child = child_pid > 0x7FFFFFFFu ? 0 : static_cast<pid_t>(child_pid);
    pass_target.store(child);
    // An interrupt between the loop's last look at its flag and the start of the child would
    // otherwise be lost on the child.
    auto* flag = interrupt_target.load();
    if (child > 0 && flag != nullptr && flag->load()) {
        if (const int signal_number = last_signal.load(); signal_number != 0) ::kill(child, signal_number);
    }
}

}  // namespace vyr::platform
