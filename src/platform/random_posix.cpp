#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vyr::platform {

bool fill_random(std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace vyr::platform
