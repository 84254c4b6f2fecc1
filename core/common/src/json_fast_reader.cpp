// The fast reader behind json::parse: a validating document parser, then one
// walk that builds the Value. It keeps the exact reader's rules (number forms,
// strict UTF-8, the last of a repeated key wins, the nesting limit) and gives
// up on whatever it cannot vouch for, leaving the decision and the error
// message to the exact reader.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_readers.h"
#include "kiv/common/utf8.h"
#include "kiv/common/json_sax.h"

namespace kiv::json {
namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read by a parser kept per thread; its buffers grow
// to the largest such text, so larger ones get a parser of their own.
constexpr std::size_t kKeptParserLimit = 1 << 20;

// Deeper documents are refused by the parser itself and so go to the exact
// reader; the bound keeps the walk's recursion short.
constexpr std::size_t kParserDepth = 256;

// Builds a Value from the parsed document in one pass: every value is built
// in its final place, and an object's keys are put in order (last of a
// repeated key kept) before any of its values is built.
// An object entry waiting to be built.
struct Pending {
  std::string_view key;
  dom::element value;
};

class Walk {
 public:
  // pending: kept from walk to walk, so that its storage is reused.
  Walk(unsigned max_depth, std::vector<Pending>& pending) : max_depth_(max_depth), pending_(pending) {
    pending_.clear();
  }

  // Whether a floating-point zero was read.
  bool zero_seen() const { return zero_seen_; }

  // depth: the nesting level of e, the outermost value being level 1.
  bool build(dom::element e, Value& out, unsigned depth) {
    Value::Storage& v = out.storage();
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: v.emplace<std::nullptr_t>(); return true;
      case dom::element_type::BOOL: {
        bool b = false;
        if (e.get_bool().get(b)) return false;
        v.emplace<bool>(b);
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (e.get_uint64().get(u)) return false;
        v.emplace<std::uint64_t>(u);
        return true;
      }
      case dom::element_type::INT64: {
        // -0 reads as the integer 0, which the value keeps unsigned.
        std::int64_t i = 0;
        if (e.get_int64().get(i)) return false;
        if (i >= 0) {
          v.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
        } else {
          v.emplace<std::int64_t>(i);
        }
        return true;
      }
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get_double().get(d)) return false;
        if (d == 0) zero_seen_ = true;
        v.emplace<double>(d);
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view s;
        if (e.get_string().get(s) || !utf8::valid(s)) return false;
        v.emplace<std::string>(s);
        return true;
      }
      case dom::element_type::ARRAY: {
        dom::array items;
        if (depth > max_depth_ || e.get_array().get(items)) return false;
        Array& array = v.emplace<Array>();
        array.reserve(items.size());
        for (dom::element item : items) {
          if (!build(item, array.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object entries;
        if (depth > max_depth_ || e.get_object().get(entries)) return false;
        return object(entries, v.emplace<Object>(), depth);
      }
    }
    return false;
  }

 private:
  // Byte-wise, inline: keys are short and mostly differ early, where a
  // library memcmp call per comparison would cost more than the comparison.
  static bool key_less(const Pending& a, const Pending& b) {
    const std::size_t n = std::min(a.key.size(), b.key.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a.key[i] != b.key[i]) {
        return static_cast<unsigned char>(a.key[i]) < static_cast<unsigned char>(b.key[i]);
      }
    }
    return a.key.size() < b.key.size();
  }

  bool object(dom::object entries, Object& object, unsigned depth) {
    // The entries of every object being built share one stack; indices, not
    // iterators, since nested objects push onto it.
    const std::size_t first = pending_.size();
    bool ascending = true;
    for (dom::key_value_pair entry : entries) {
      if (!utf8::valid({entry.key.data(), entry.key.size()})) return false;
      const Pending item{entry.key, entry.value};
      if (pending_.size() > first && !key_less(pending_.back(), item)) ascending = false;
      pending_.push_back(item);
    }
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(first);
    if (!ascending) {
      // Stable, so that of repeated keys the last one read ends its run.
      if (pending_.end() - begin <= 32) {
        for (auto i = begin + 1; i < pending_.end(); ++i) {
          Pending item = *i;
          auto j = i;
          for (; j > begin && key_less(item, *(j - 1)); --j) *j = *(j - 1);
          *j = item;
        }
      } else {
        std::stable_sort(begin, pending_.end(), key_less);
      }
    }
    const std::size_t end = pending_.size();
    object.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      const Pending item = pending_[i];
      if (i + 1 < end && pending_[i + 1].key == item.key) {
        // A later value wins, but this one must pass the same checks.
        if (!check(item.value, depth + 1)) return false;
        continue;
      }
      if (!build(item.value, object.set(std::string(item.key), Value()), depth + 1)) return false;
    }
    pending_.resize(first);
    return true;
  }

  // What build checks, without building: for a value that a repeated key
  // replaces.
  bool check(dom::element e, unsigned depth) {
    switch (e.type()) {
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get_double().get(d)) return false;
        if (d == 0) zero_seen_ = true;
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view s;
        return !e.get_string().get(s) && utf8::valid(s);
      }
      case dom::element_type::ARRAY: {
        dom::array items;
        if (depth > max_depth_ || e.get_array().get(items)) return false;
        for (dom::element item : items) {
          if (!check(item, depth + 1)) return false;
        }
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object entries;
        if (depth > max_depth_ || e.get_object().get(entries)) return false;
        for (dom::key_value_pair entry : entries) {
          if (!utf8::valid({entry.key.data(), entry.key.size()}) || !check(entry.value, depth + 1)) return false;
        }
        return true;
      }
      default: return true;
    }
  }

  unsigned max_depth_;
  bool zero_seen_ = false;
  std::vector<Pending>& pending_;
};

// 0x80 in each byte of x that is zero, nothing elsewhere.
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether "0e" or "0E" starts at one of the 8 bytes from p.
bool zero_then_e(const char* p) {
  std::uint64_t here, next;
  std::memcpy(&here, p, 8);
  std::memcpy(&next, p + 1, 8);
  return (zero_bytes(here ^ 0x3030303030303030ull) &
          zero_bytes((next | 0x2020202020202020ull) ^ 0x6565656565656565ull)) != 0;
}

// Whether the exponent starting after the 'e' at text[at] is positive and
// has three digits or more past its leading zeros.
bool large_exponent(std::string_view text, std::size_t at) {
  std::size_t k = at + 1;
  if (k < text.size() && text[k] == '+') ++k;
  while (k < text.size() && text[k] == '0') ++k;
  std::size_t digits = 0;
  while (k + digits < text.size() && text[k + digits] >= '0' && text[k + digits] <= '9') ++digits;
  return digits >= 3;
}

std::optional<Value> walk(dom::parser& parser, std::string_view text, unsigned max_depth) {
  dom::element root;
  if (parser.parse(text.data(), text.size()).get(root)) return std::nullopt;
  Value value;
  // Shrunk back after a text with very many object entries.
  thread_local std::vector<Pending> pending;
  if (pending.capacity() > 4096) pending = {};
  Walk walk(max_depth, pending);
  // A zero read is the cue to look for a zero with a large exponent.
  if (!walk.build(root, value, 1) || long_digit_run(text) ||
      (walk.zero_seen() && zero_with_large_exponent(text))) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool long_digit_run(std::string_view text) {
  constexpr std::size_t kRun = 300;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // Any run of kRun digits covers a multiple of kRun.
  for (std::size_t at = 0; at < text.size(); at += kRun) {
    if (!digit(at)) continue;
    std::size_t begin = at, end = at;
    while (begin > 0 && digit(begin - 1)) --begin;
    while (end < text.size() && digit(end)) ++end;
    if (end - begin >= kRun) return true;
  }
  return false;
}

bool zero_with_large_exponent(std::string_view text) {
  auto pair_at = [&](std::size_t i) {
    return text[i] == '0' && (text[i + 1] == 'e' || text[i + 1] == 'E') && large_exponent(text, i + 1);
  };
  // A zero's exponent follows a '0'; look for that pair 8 bytes at a time.
  std::size_t i = 0;
  for (; i + 9 <= text.size(); i += 8) {
    if (!zero_then_e(text.data() + i)) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (pair_at(k)) return true;
    }
  }
  for (; i + 1 < text.size(); ++i) {
    if (pair_at(i)) return true;
  }
  return false;
}

std::optional<Value> parse_fast(std::string_view text, unsigned max_depth) {
  // The exact reader words what is wrong with an empty text and where a NUL
  // byte lies; the parser's size limit is far beyond anything sent here.
  if (text.empty() || text.size() > UINT32_MAX / 2 ||
      std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return std::nullopt;
  }
  if (text.size() > kKeptParserLimit) {
    dom::parser parser;
    if (parser.allocate(text.size(), kParserDepth)) return std::nullopt;
    return walk(parser, text, max_depth);
  }
  thread_local std::unique_ptr<dom::parser> kept;
  if (!kept) {
    kept = std::make_unique<dom::parser>();
    if (kept->allocate(kKeptParserLimit / 16, kParserDepth)) {
      kept.reset();
      return std::nullopt;
    }
  }
  return walk(*kept, text, max_depth);
}

}  // namespace kiv::json
