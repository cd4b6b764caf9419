#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kiv/poll/poll.h"

namespace vyr::kiv {
namespace {

std::mutex handler_mutex;
std::function<void(int)> end_handler;

}  // namespace

void set_end_process_handler(std::function<void(int)> handler) {
    std::lock_guard lock(handler_mutex);
    end_handler = std::move(handler);
}

void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::function<void(int)> handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = end_handler;
    }
    if (handler) handler(status);
    // Other threads (a scenario still waiting, the interrupt hook) must not be torn down under us.
    std::_Exit(status);
}

}  // namespace vyr::kiv
