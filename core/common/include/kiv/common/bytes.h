#pragma once
// Byte strings: an owned sequence of bytes, and a view of bytes owned elsewhere.

#include <cstdint>
#include <span>
#include <vector>

namespace kiv {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace kiv
