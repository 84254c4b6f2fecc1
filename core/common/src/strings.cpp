#include "kiv/common/strings.h"

#include <cmath>
#include <cstring>

namespace kiv {

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; the fixed form
  // would spell out the exact binary value of large numbers instead
  // (1.7976931348623157e308 has 309 exact digits, of which 17 read back).
  char buf[32];  // "-d.dddddddddddddddde-308" at most
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

  std::string_view mantissa = text.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // the significant digits, without the point
  digits.push_back(mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));

  // The value is 0.<digits> times ten to the power (exponent + 1).
  const long point = long{exponent} + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace kiv
