#include "kiv/common/strings.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kiv {

ShortestDigits shortest_digits(double value) {
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX, the exponent
  // with a sign and two or three digits.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const char* e = r.ptr - 4;
  if (*e != 'e') --e;
  ShortestDigits out{};
  std::from_chars(e + 2, r.ptr, out.exponent);
  if (e[1] == '-') out.exponent = -out.exponent;
  out.digits[0] = sci[0];
  out.count = 1;
  if (sci[1] == '.') {
    const int rest = static_cast<int>(e - (sci + 2));
    std::memcpy(out.digits + 1, sci + 2, static_cast<std::size_t>(rest));
    out.count += rest;
  }
  return out;
}

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, not the fixed form's, which would spell
  // out the exact binary value of large numbers instead
  // (1.7976931348623157e308 has 309 exact digits, of which 17 read back).
  const ShortestDigits d = shortest_digits(value);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  // The value is 0.<digits> times ten to the power (exponent + 1).
  const long point = long{d.exponent} + 1;
  const long count = d.count;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
  return out;
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv
