#pragma once
// Random bytes from the system's own generator, for ids and tokens that another program must not
// tell from the ones it has seen. The C++ library's random_device may read the processor's slowest
// source (tens of microseconds a draw in a virtual machine), which a sender would pay per message.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr::platform {

/// Fills the buffer; false when the system gave no random bytes.
bool fill_random(std::uint8_t* bytes, std::size_t size);

/// `digits` random lowercase hex digits.
std::string random_hex(std::size_t digits);

}  // namespace vyr::platform
