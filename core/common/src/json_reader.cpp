// The exact reader of JSON into json::Value, and the pieces the exact reader
// of the cycle record shares with it.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kiv/common/json.h"
#include "kiv/common/json_sax.h"
#include "kiv/common/key_order.h"
#include "kiv/common/strings.h"
#include "json_readers.h"

#ifndef KIV_FAST_JSON_READERS
#error "KIV_FAST_JSON_READERS is set by the build (0 or 1)"
#endif

namespace kiv::json {

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos.column;
  }
  return pos;
}

std::string error_at(std::string_view text, std::size_t offset, std::string_view what) {
  Position pos = position_at(text, offset);
  return str_cat(what, " at line ", pos.line, " column ", pos.column);
}

std::string syntax_error_text(rapidjson::ParseErrorCode code, std::string_view text,
                              std::size_t offset) {
  // The reader sees a NUL byte as the end of input; name it for what it is.
  if (offset < text.size() && text[offset] == '\0') return "unexpected NUL byte";
  if (offset >= text.size() && code != rapidjson::kParseErrorNumberTooBig) {
    return code == rapidjson::kParseErrorDocumentEmpty ? "no value in input"
                                                       : "unexpected end of input";
  }
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "no value in input";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters after the value";
    case rapidjson::kParseErrorValueInvalid:
      return "expected value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a string key";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return std::string(kLoneSurrogate);
    case rapidjson::kParseErrorStringEscapeInvalid:
    case rapidjson::kParseErrorStringInvalidEncoding:
      if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character in string";
      }
      return code == rapidjson::kParseErrorStringEscapeInvalid ? "invalid escape in string"
                                                               : "invalid UTF-8 in string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "unterminated string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected digits in the exponent";
    default:
      return "invalid JSON";
  }
}

namespace {

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string handler_failure_text(std::string_view text, std::size_t reported,
                                 const SaxHandlerBase& handler) {
  using At = SaxHandlerBase::At;
  reported = std::min(reported, text.size());
  switch (handler.failure_at()) {
    case At::Bracket:
      // Reported at the bracket itself.
      return error_at(text, reported, handler.failure());
    case At::NumberEnd: {
      // Reported at the number's start.
      std::size_t end = reported;
      while (end < text.size() && in_number(text[end])) ++end;
      return error_at(text, end > 0 ? end - 1 : 0, handler.failure());
    }
    case At::TokenEnd:
      // Reported just past the token.
      return error_at(text, reported > 0 ? reported - 1 : 0, handler.failure());
    case At::InvalidString:
      break;
  }
  // Reported just past the closing quote. The opening quote is the first quote
  // before it that is not escaped (preceded by an even number of backslashes).
  std::size_t close = reported > 0 ? reported - 1 : 0;
  std::size_t open = close;
  while (open > 0) {
    --open;
    if (text[open] != '"') continue;
    std::size_t backslashes = 0;
    while (open - backslashes > 0 && text[open - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) break;
  }
  std::size_t body = std::min(open + 1, close);
  if (auto fault = utf8::first_fault(text.substr(body, close - body)))
    return error_at(text, body + fault->start, "invalid UTF-8 in string");
  // The text is UTF-8, so the bad bytes came from an escape.
  return error_at(text, close, kLoneSurrogate);
}

Number read_number(const char* text, std::size_t size) {
  const char* end = text + size;
  Number n{Number::Float};
  // An integer reads to the end; a fraction or exponent stops the integer
  // reading early, and one beyond 64 bits reports out of range.
  if (text[0] == '-') {
    auto r = std::from_chars(text, end, n.i);
    if (r.ec == std::errc() && r.ptr == end) {
      // -0 is the integer 0, unsigned like every non-negative integer.
      if (n.i == 0) return Number{Number::Unsigned};
      n.kind = Number::Signed;
      return n;
    }
  } else {
    auto r = std::from_chars(text, end, n.u);
    if (r.ec == std::errc() && r.ptr == end) {
      n.kind = Number::Unsigned;
      return n;
    }
  }
  auto r = std::from_chars(text, end, n.d);
  if (r.ec == std::errc()) return n;
  // Out of range: underflow reads as zero (or the nearest subnormal), overflow
  // is refused; strtod tells the two apart.
  n.d = std::strtod(std::string(text, size).c_str(), nullptr);
  if (std::isinf(n.d)) n.kind = Number::OutOfRange;
  return n;
}

void ValueBuilder::reset() {
  depth_ = 0;
  result_ = Value();
  done_ = false;
}

void ValueBuilder::put(Value value) {
  if (depth_ == 0) {
    result_ = std::move(value);
    done_ = true;
    return;
  }
  Frame& top = stack_[depth_ - 1];
  if (top.is_object) {
    top.entries.emplace_back(std::move(top.key), std::move(value));
  } else {
    top.items.push_back(std::move(value));
  }
}

void ValueBuilder::key(const char* data, std::size_t size) {
  stack_[depth_ - 1].key.assign(data, size);
}

void ValueBuilder::start_object() {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& f = stack_[depth_++];
  f.is_object = true;
  f.entries.clear();
}

void ValueBuilder::start_array() {
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& f = stack_[depth_++];
  f.is_object = false;
  f.items.clear();
}

void ValueBuilder::end_array() {
  Array items = std::move(stack_[depth_ - 1].items);
  --depth_;
  put(Value(std::move(items)));
}

void ValueBuilder::end_object() {
  std::vector<Object::Entry>& entries = stack_[depth_ - 1].entries;
  const std::size_t kept = sort_last_wins(std::span(entries), &Object::Entry::first);
  Object object;
  object.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) object.set(std::move(entries[i].first), std::move(entries[i].second));
  entries.clear();  // keeps the capacity for the next object at this depth
  --depth_;
  put(Value(std::move(object)));
}

namespace {

// Reads one whole text into a Value, refusing nesting beyond max_depth.
class DocumentHandler : public SaxHandlerBase {
 public:
  explicit DocumentHandler(unsigned max_depth) : max_depth_(max_depth) {}

  Value take() { return builder_.take(); }

  bool Null() { return scalar(Value()); }
  bool Bool(bool b) { return scalar(Value(b)); }
  bool Int(int i) { return scalar(number_value(std::int64_t{i})); }
  bool Uint(unsigned u) { return scalar(number_value(std::uint64_t{u})); }
  bool Int64(std::int64_t i) { return scalar(number_value(i)); }
  bool Uint64(std::uint64_t u) { return scalar(number_value(u)); }
  bool Double(double d) { return scalar(number_value(d)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return number(*this, s, n);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    return scalar(Value(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!check_string(s, n)) return false;
    builder_.key(s, n);
    return true;
  }
  bool StartObject() {
    if (!enter()) return false;
    builder_.start_object();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    builder_.end_object();
    return true;
  }
  bool StartArray() {
    if (!enter()) return false;
    builder_.start_array();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    builder_.end_array();
    return true;
  }

 private:
  bool scalar(Value v) {
    builder_.put(std::move(v));
    return true;
  }
  bool enter() {
    if (++depth_ > max_depth_) {
      return fail_at_bracket(str_cat("nesting deeper than ", max_depth_, " levels"));
    }
    return true;
  }

  unsigned max_depth_;
  unsigned depth_ = 0;
  ValueBuilder builder_;
};

}  // namespace

Result<Value> parse_exact(std::string_view text, unsigned max_depth) {
  DocumentHandler handler(max_depth);
  if (auto r = read_sax(text, handler); !r) return std::unexpected(std::move(r.error()));
  return handler.take();
}

Result<Value> parse(std::string_view text, unsigned max_depth) {
#if KIV_FAST_JSON_READERS
  if (std::optional<Value> value = parse_fast(text, max_depth)) return std::move(*value);
#endif
  return parse_exact(text, max_depth);
}

}  // namespace kiv::json
