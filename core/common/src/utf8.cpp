#include "kiv/common/utf8.h"

#include <cstdint>
#include <cstring>

#include "kiv/common/strings.h"

namespace kiv::utf8 {

std::optional<Fault> first_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Mostly ASCII: skip it a word at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return Fault{Fault::Kind::InvalidStart, i, i};
    }
    if (i + length > size) return Fault{Fault::Kind::Incomplete, i, i};
    if (bytes[i + 1] < low || bytes[i + 1] > high)
      return Fault{Fault::Kind::InvalidContinuation, i, i + 1};
    for (std::size_t k = 2; k < length; ++k)
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf)
        return Fault{Fault::Kind::InvalidContinuation, i, i + k};
    i += length;
  }
  return std::nullopt;
}

std::string describe(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::InvalidStart:
      return str_cat("invalid start byte at offset ", fault.offset);
    case Fault::Kind::Incomplete:
      return str_cat("incomplete sequence at offset ", fault.offset);
    case Fault::Kind::InvalidContinuation:
      break;
  }
  return str_cat("invalid continuation byte at offset ", fault.offset);
}

}  // namespace kiv::utf8
