#pragma once
// Event-driven JSON reading shared by json::parse and the typed record readers:
// one strict reader configuration, error texts that end with the line and
// column, and a builder that turns events into a json::Value. Readers built on
// it never recurse per nesting level, so deep input cannot exhaust the stack.

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.h"
#include "kiv/common/json.h"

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

// The reader refuses a \u escape of a high surrogate without its low half, but
// turns one of a lone low surrogate into bytes that are not UTF-8 (ED B0..BF).
// Input itself is validated, so such bytes in a read string come from an
// escape; handlers refuse the string with kLoneSurrogate.
bool has_lone_surrogate(const char* data, std::size_t size);
inline constexpr std::string_view kLoneSurrogate = "unpaired surrogate in \\u escape";

// The raw text of the number token that ends at byte offset `end` of text.
std::string_view number_token_before(std::string_view text, std::size_t end);

// Strict: one value, no NaN/Infinity, no comments, no trailing commas; numbers
// read to full precision; strings must be valid UTF-8; iterative, so nesting
// costs heap (bounded by the handlers' depth limits) instead of stack.
inline constexpr unsigned kReadFlags = rapidjson::kParseIterativeFlag |
                                       rapidjson::kParseFullPrecisionFlag |
                                       rapidjson::kParseValidateEncodingFlag;

// Base of the event handlers: keeps the first failure a handler reports, and
// where it happened. Handlers call fail() and return its false to stop reading.
class SaxHandlerBase {
 public:
  explicit SaxHandlerBase(const rapidjson::MemoryStream& stream) : stream_(stream) {}

  const std::string& failure() const { return failure_; }
  std::size_t failure_offset() const { return failure_offset_; }

 protected:
  // At a bracket the reader has not consumed it yet; after any other token the
  // stream stands just past it, and the token's last character is reported.
  bool fail_at_bracket(std::string what) { return record(std::move(what), stream_.Tell()); }
  bool fail_after_token(std::string what) {
    std::size_t at = stream_.Tell();
    return record(std::move(what), at > 0 ? at - 1 : 0);
  }
  std::size_t offset() const { return stream_.Tell(); }

 private:
  bool record(std::string what, std::size_t at) {
    failure_ = std::move(what);
    failure_offset_ = at;
    return false;
  }

  const rapidjson::MemoryStream& stream_;
  std::string failure_;
  std::size_t failure_offset_ = 0;
};

// Runs the strict reader over text (which `stream` reads) with a handler
// built on that stream. The error message is the handler's own text or the
// syntax error, with line and column.
template <class Handler>
Result<void> read_sax(std::string_view text, rapidjson::MemoryStream& stream, Handler& handler) {
  if (text.size() >= std::numeric_limits<rapidjson::SizeType>::max()) {
    return fail(error_at(text, 0, "input too large"));
  }
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kReadFlags>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && !handler.failure().empty()) {
      return fail(error_at(text, handler.failure_offset(), handler.failure()));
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
