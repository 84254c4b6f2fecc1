#pragma once
// Well-formedness of UTF-8 text: overlong forms, surrogates and code points
// above U+10FFFF are refused. Shared by the JSON readers and the serializer's
// check of the messages it writes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::utf8 {

struct Fault {
  enum class Kind { InvalidStart, Incomplete, InvalidContinuation };
  Kind kind;
  std::size_t start;   // first byte of the sequence that is not well formed
  std::size_t offset;  // the byte that broke it (start, but for a bad continuation byte)
};

// The first place where text is not well-formed UTF-8, or nothing.
std::optional<Fault> first_fault(std::string_view text);

inline bool valid(std::string_view text) { return !first_fault(text); }

// "invalid start byte at offset N", "incomplete sequence at offset N" or
// "invalid continuation byte at offset N".
std::string describe(const Fault& fault);

}  // namespace kiv::utf8
