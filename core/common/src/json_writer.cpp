// The compact JSON text of the topic messages. Objects are already in key
// order, so writing is one walk. Floats take their shortest round-trip digits
// from std::to_chars and are laid out by hand: fixed notation for decimal
// exponents -5..15 (always with a fraction, so "2.0" stays a float when read
// back), exponent notation otherwise ("1e+16", "1.5e-7").

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <variant>

#include "kiv/common/json.h"
#include "kiv/common/strings.h"

namespace kiv::json {
namespace {

// Bytes that are written as they are inside a string: everything but the
// quote, the backslash and the control characters below 0x20.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}();

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {

template <class Int>
void write_integer(Int value, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

Result<void> write_float(double value, std::string& out) {
  if (!std::isfinite(value)) return fail("a non-finite number cannot be written as JSON");
  // Laid out in a local buffer and appended once: at most a sign, 17 digits,
  // "0." and 21 zeros (k = -5 ... 15 keeps the zeros few) or an exponent.
  char buf[48];
  char* o = buf;
  if (std::signbit(value)) *o++ = '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out.append(o == buf ? "0.0" : "-0.0");
    return {};
  }
  const ShortestDigits shortest = shortest_digits(value);
  const char* digits = shortest.digits;
  const int n = shortest.count;
  const int k = shortest.exponent;

  auto put = [&o](const char* from, int count) {
    std::memcpy(o, from, static_cast<std::size_t>(count));
    o += count;
  };
  if (k >= -5 && k <= 15) {
    if (k >= n - 1) {
      put(digits, n);
      o = std::fill_n(o, k - n + 1, '0');
      put(".0", 2);
    } else if (k >= 0) {
      put(digits, k + 1);
      *o++ = '.';
      put(digits + k + 1, n - k - 1);
    } else {
      put("0.", 2);
      o = std::fill_n(o, -k - 1, '0');
      put(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = k < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, k < 0 ? -k : k).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
  return {};
}

Result<void> write_value(const Value& value, std::string& out) {
  struct Visitor {
    std::string& out;
    Result<void> operator()(std::nullptr_t) const {
      out.append("null");
      return {};
    }
    Result<void> operator()(bool b) const {
      out.append(b ? "true" : "false");
      return {};
    }
    Result<void> operator()(std::uint64_t u) const {
      write_integer(u, out);
      return {};
    }
    Result<void> operator()(std::int64_t i) const {
      write_integer(i, out);
      return {};
    }
    Result<void> operator()(double d) const { return write_float(d, out); }
    Result<void> operator()(const std::string& s) const {
      write_string(s, out);
      return {};
    }
    Result<void> operator()(const Array& array) const {
      out.push_back('[');
      bool first = true;
      for (const Value& item : array) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_value(item, out); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    Result<void> operator()(const Object& object) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : object.entries()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        if (auto r = write_value(item, out); !r) return r;
      }
      out.push_back('}');
      return {};
    }
  };
  return std::visit(Visitor{out}, value.storage());
}

}  // namespace

Result<void> write(const Value& value, std::string& out) { return write_value(value, out); }

void write_number(std::uint64_t value, std::string& out) { write_integer(value, out); }
void write_number(std::int64_t value, std::string& out) { write_integer(value, out); }
Result<void> write_number(double value, std::string& out) { return write_float(value, out); }

Result<std::string> write(const Value& value) {
  std::string out;
  if (auto r = write_value(value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kiv::json
