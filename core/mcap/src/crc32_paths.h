#pragma once
// The two ways crc32() computes its value, exposed so that tests can hold
// the fast one to the portable one. Both work on the raw CRC register: the
// complement of a crc32() value, so that crc32(d, c) == ~update(d, ~c).

#include <cstdint>

#include "kiv/common/bytes.h"

namespace kiv::mcap::crc_detail {

// Slicing-by-8 tables; any length, any machine.
std::uint32_t table_update(ByteView data, std::uint32_t reg) noexcept;

#if defined(__x86_64__)
// Whether this CPU has the carry-less multiply that folding_update needs.
bool folding_available() noexcept;

// Carry-less multiplication folding, 16 bytes at a time; the last partial
// block (and all of an input under 16 bytes) goes through the tables.
// Call only when folding_available().
std::uint32_t folding_update(ByteView data, std::uint32_t reg) noexcept;
#endif

}  // namespace kiv::mcap::crc_detail
