#pragma once
// The exact readers' side of JSON, shared by json::parse and the exact reader
// of the cycle record: one configuration of the event-driven reader, error
// texts that end with the line and column, and a builder that turns events
// into a json::Value. Readers built on it never recurse per nesting level, so
// deep input cannot exhaust the stack.

// The reader's 16-byte string scans are left off: they let the control
// characters 0x1A-0x1F through unescaped. Speed comes from the fast readers
// in front of the exact ones (json_document.h).

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/common/json.h"
#include "kiv/common/utf8.h"

namespace kiv::json {

// 1-based line and column of a byte offset; columns count characters (UTF-8
// sequences), lines are ended by '\n'. Offsets past the end mean the end.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_at(std::string_view text, std::size_t offset);

// "{what} at line {L} column {C}" for the given byte offset of text.
std::string error_at(std::string_view text, std::size_t offset, std::string_view what);

// What went wrong, for a syntax error the reader found at offset of text.
std::string syntax_error_text(rapidjson::ParseErrorCode code, std::string_view text,
                              std::size_t offset);

inline constexpr std::string_view kLoneSurrogate = "unpaired surrogate in \\u escape";

// Strict: one value, no NaN/Infinity, no comments, no trailing commas;
// iterative, so nesting costs heap (bounded by the handlers' depth limits)
// instead of stack. Numbers arrive as their checked text and are converted by
// read_number, correctly rounded. Strings are checked for UTF-8 by the
// handlers (SaxHandlerBase::check_string), much faster than the reader's own
// per-character check. Reading happens in place, in read_sax's own copy of
// the text, which spares copying every string and number token aside.

inline constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag |
                                       rapidjson::kParseNumbersAsStringsFlag |
                                       rapidjson::kParseInsituFlag;

// How a number token reads: an integer that fits (unsigned when not negative),
// otherwise the nearest double. Fails only for a magnitude beyond the double
// range.
struct Number {
  enum Kind { Unsigned, Signed, Float, OutOfRange } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};
Number read_number(const char* text, std::size_t size);

// Base of the event handlers: keeps the first failure a handler reports, and
// where it happened. Handlers call the fail functions and return their false
// to stop reading. The reader works on a copy of its stream position while
// inside a token, so where a failure lies is worked out afterwards from the
// offset the reader reports (see read_sax).
class SaxHandlerBase {
 public:
  // Where, relative to the token being read, a failure lies.
  enum class At : std::uint8_t { Bracket, TokenEnd, NumberEnd, InvalidString };

  const std::string& failure() const { return failure_; }
  At failure_at() const { return failure_at_; }
  bool failed() const { return failed_; }

 protected:
  // Turns a number token into the handler's Uint64 / Int64 / Double event.
  template <class Handler>
  bool number(Handler& handler, const char* text, std::size_t size) {
    in_number_ = true;
    Number n = read_number(text, size);
    bool ok = false;
    switch (n.kind) {
      case Number::Unsigned: ok = handler.Uint64(n.u); break;
      case Number::Signed: ok = handler.Int64(n.i); break;
      case Number::Float: ok = handler.Double(n.d); break;
      case Number::OutOfRange: ok = fail_after_token("number out of range"); break;
    }
    in_number_ = false;
    return ok;
  }

  // At the `[`, `{`, `]` or `}` being read.
  bool fail_at_bracket(std::string what) { return record(std::move(what), At::Bracket); }
  // At the last character of the scalar or key just read.
  bool fail_after_token(std::string what) {
    return record(std::move(what), in_number_ ? At::NumberEnd : At::TokenEnd);
  }

  // Checks a string (or key) the reader just delivered: it must be UTF-8. The
  // reader turns a \u escape of a lone low surrogate into bytes that are not,
  // so the check catches those too.
  bool check_string(const char* data, std::size_t size) {
    return utf8::valid({data, size}) || record({}, At::InvalidString);
  }

 private:
  bool record(std::string what, At at) {
    failure_ = std::move(what);
    failure_at_ = at;
    failed_ = true;
    return false;
  }

  std::string failure_;
  At failure_at_ = At::Bracket;
  bool failed_ = false;
  bool in_number_ = false;
};

// Message of a failure a handler reported; `reported` is the offset the
// reader gave for it.
std::string handler_failure_text(std::string_view text, std::size_t reported,
                                 const SaxHandlerBase& handler);

// Runs the exact reader over text with a handler derived from SaxHandlerBase.
// The error message is the handler's own text or the syntax error, with line
// and column. `Flags` may add to kReadFlags (NaN and infinities, for the text
// json.dumps makes).
template <unsigned Flags = kReadFlags, class Handler>
Result<void> read_sax(std::string_view text, Handler& handler) {
  if (text.size() >= std::numeric_limits<rapidjson::SizeType>::max() - 32) {
    return fail(error_at(text, 0, "input too large"));
  }
  // The reader needs a NUL-terminated text.
  const std::size_t padded = text.size() + 32;
  auto copy = std::make_unique_for_overwrite<char[]>(padded);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());  // data() may be null
  std::memset(copy.get() + text.size(), 0, padded - text.size());
  rapidjson::InsituStringStream stream(copy.get());

  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<Flags>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && handler.failed()) {
      return fail(handler_failure_text(text, result.Offset(), handler));
    }
    return fail(error_at(text, result.Offset(),
                         syntax_error_text(result.Code(), text, result.Offset())));
  }
  // The reader takes a NUL byte for the end of input; anything from there on
  // is still text after the value.
  if (stream.Tell() < text.size()) {
    return fail(error_at(text, stream.Tell(),
                         syntax_error_text(rapidjson::kParseErrorDocumentRootNotSingular, text,
                                           stream.Tell())));
  }
  return {};
}

// Number events of the reader as the JSON value keeps them: unsigned when the
// integer is not negative, signed when it is, floating point otherwise.
inline Value number_value(std::int64_t i) {
  return i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(i);
}
inline Value number_value(std::uint64_t u) { return Value(u); }
inline Value number_value(double d) { return Value(d); }

// Builds one json::Value from a sequence of events, arrays and objects on its
// own heap stack. Depth limits are the caller's business.
class ValueBuilder {
 public:
  // Starts over for a new value.
  void reset();
  bool done() const { return done_; }
  Value take() { return std::move(result_); }

  void put(Value value);
  void key(const char* data, std::size_t size);
  void start_object();
  void end_object();
  void start_array();
  void end_array();

 private:
  struct Frame {
    bool is_object = false;
    Array items;
    std::vector<Object::Entry> entries;
    std::string key;
  };

  std::vector<Frame> stack_;
  std::size_t depth_ = 0;  // frames in use; the vector keeps the rest for reuse
  Value result_;
  bool done_ = false;
};

}  // namespace kiv::json
