#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace vyr::platform {

bool fill_random(std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace vyr::platform
