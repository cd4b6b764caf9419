#pragma once
// Where the interrupt handlers of both platforms find the port to knock on and what to write
// there. The bytes change only while the port reads 0.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/interrupt.h"

namespace vyr::platform::knock {

extern std::atomic<std::uint16_t> port;
extern std::array<char, kMaxKnockBytes> bytes;
extern std::atomic<std::size_t> size;

}  // namespace vyr::platform::knock
