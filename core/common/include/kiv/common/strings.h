#pragma once
// Small text helpers: concatenation of mixed values (the toolchain has no
// std::format) and the plain decimal form of floats used by __repr__ texts.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv {

// Shortest decimal form that reads back to the same value, never with an
// exponent and without a fractional part for whole numbers: 100.0 -> "100",
// 0.5 -> "0.5", 1e21 -> "1" and 21 zeros. NaN -> "NaN", infinities -> "inf"/"-inf".
std::string format_plain(double value);

// The shortest decimal digits that read back as |value| (finite):
// |value| = d1.d2...dn x 10^exponent, with digits = d1...dn (n = count).
struct ShortestDigits {
  char digits[17];
  int count;
  int exponent;
};
ShortestDigits shortest_digits(double value);

// Text of the operating system's error number, as strerror gives it.
std::string system_error_text(int error_number);

// The text in double quotes, with quotes, backslashes and control characters
// escaped: a path or a name as log records and messages show it.
std::string in_quotes(std::string_view text);

namespace detail {
inline void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(std::string& out, const char* text) { out.append(text); }
inline void append(std::string& out, const std::string& text) { out.append(text); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append(std::string& out, T value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}
inline void append(std::string& out, double value) { out.append(format_plain(value)); }
}  // namespace detail

// Concatenates strings, characters, integers, booleans (as true/false) and
// floats (in the plain form of format_plain).
template <class... Parts>
std::string str_cat(const Parts&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace kiv
