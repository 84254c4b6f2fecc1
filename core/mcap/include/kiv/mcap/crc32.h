#pragma once
// CRC-32 of MCAP records: carry-less multiplication folding on x86-64 CPUs
// that have it, slicing-by-8 tables elsewhere; both give the same value.

#include <cstdint>

#include "kiv/common/bytes.h"

namespace kiv::mcap {

// CRC-32 (IEEE 802.3, reflected, as zlib computes it). `crc` is the value of
// the bytes before `data`, 0 for none.
std::uint32_t crc32(ByteView data, std::uint32_t crc = 0) noexcept;

}  // namespace kiv::mcap
