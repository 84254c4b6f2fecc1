#include "kiv/common/strings.h"

#include <cmath>
#include <cstring>

namespace kiv {

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest round-trip digits;
  // the longest such text (subnormals) is well under 400 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace kiv
