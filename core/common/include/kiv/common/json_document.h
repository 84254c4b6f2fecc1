#pragma once
// The fast readers' side of JSON: a document parsed by the validating SIMD
// parser, and the one walk of a free-form value of it, for json::parse and
// for the cycle record's fast readers (to a typed record and to MessagePack).
// What the walk makes of a value is a policy (json_walk.h); it only ever
// accepts, leaving whatever it cannot vouch for to the exact reader.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/common/json.h"
#include "kiv/common/json_walk.h"
#include "kiv/common/key_order.h"
#include "kiv/common/utf8.h"

namespace kiv::json {

namespace dom = simdjson::dom;

// The root of a text's document, read by a parser kept for this thread
// (texts up to 1 MB; a larger one gets a parser of its own, which lives as
// long as this object). Nothing when the parser refuses the text. The
// document is valid until the next parse on this thread: its user must not
// parse another text meanwhile.
class Document {
 public:
  explicit Document(std::string_view text);
  const std::optional<dom::element>& root() const { return root_; }

 private:
  std::unique_ptr<dom::parser> own_;
  std::optional<dom::element> root_;
};

// Whether what a fast reader took from `text` stands: false when the text
// holds a number that the parser reads but the exact reader refuses (see
// long_digit_run and zero_with_large_exponent in json_document.cpp), looked
// for only when a walk read a floating-point zero.
bool vouched(std::string_view text, bool zero_seen);

// Elements of an array or members of an object: the parser's own count
// stops at 2^24 - 1.
template <class Container>
std::size_t count(const Container& c) {
  std::size_t n = c.size();
  if (n < 0xFFFFFF) return n;
  n = 0;
  for ([[maybe_unused]] auto item : c) ++n;
  return n;
}

// The one walk of a free-form value of a parsed document, with what it
// makes of the value as an output policy (kiv/common/json_walk.h).
class DomWalk {
 public:
  // One walk at a time per thread: they share the stack of object entries.
  explicit DomWalk(unsigned max_depth = kMaxDepth);
  DomWalk(const DomWalk&) = delete;
  DomWalk& operator=(const DomWalk&) = delete;

  // Whether a floating-point zero was read: the cue for vouched() to look
  // for a zero with a large exponent.
  bool zero_seen() const { return zero_seen_; }
  void note(double d) {
    if (d == 0) zero_seen_ = true;
  }

  // Walks `e`, whose nesting level is `depth` (the outermost value is 1).
  template <class Out>
  bool value(dom::element e, Out& out, typename Out::Place at, unsigned depth) {
    switch (e.type()) {
      case dom::element_type::NULL_VALUE: out.null(at); return true;
      case dom::element_type::BOOL: {
        bool b = false;
        if (e.get_bool().get(b)) return false;
        out.boolean(at, b);
        return true;
      }
      case dom::element_type::UINT64: {
        std::uint64_t u = 0;
        if (e.get_uint64().get(u)) return false;
        out.unsigned_integer(at, u);
        return true;
      }
      case dom::element_type::INT64: {
        // -0 reads as the integer 0, which is unsigned like every integer from 0 up.
        std::int64_t i = 0;
        if (e.get_int64().get(i)) return false;
        if (i >= 0) {
          out.unsigned_integer(at, static_cast<std::uint64_t>(i));
        } else {
          out.signed_integer(at, i);
        }
        return true;
      }
      case dom::element_type::DOUBLE: {
        double d = 0;
        if (e.get_double().get(d)) return false;
        note(d);
        out.real(at, d);
        return true;
      }
      case dom::element_type::STRING: {
        std::string_view s;
        if (e.get_string().get(s) || !utf8::valid(s)) return false;
        out.string(at, s);
        return true;
      }
      case dom::element_type::ARRAY: {
        dom::array items;
        if (depth > max_depth_ || e.get_array().get(items)) return false;
        const auto array = out.array(at, count(items));
        for (dom::element item : items) {
          if (!value(item, out, out.item(array), depth + 1)) return false;
        }
        return true;
      }
      case dom::element_type::OBJECT: {
        dom::object entries;
        if (depth > max_depth_ || e.get_object().get(entries)) return false;
        return object(entries, out, at, depth);
      }
    }
    return false;
  }

  bool check(dom::element e, unsigned depth) {
    CheckOut out;
    return value(e, out, {}, depth);
  }

 private:
  template <class Out>
  bool object(dom::object entries, Out& out, typename Out::Place at, unsigned depth) {
    if constexpr (!Out::kOrdered) {
      const auto object = out.object(at, count(entries));
      for (dom::key_value_pair entry : entries) {
        if (!utf8::valid(entry.key) || !value(entry.value, out, out.member(object, entry.key), depth + 1)) {
          return false;
        }
      }
      return true;
    } else {
      // The entries of every object being walked share one stack; indices,
      // not iterators, since nested objects push onto it.
      const std::size_t first = members_.size();
      for (dom::key_value_pair entry : entries) {
        if (!utf8::valid(entry.key)) return false;
        members_.push(entry.key, entry.value);
      }
      const std::size_t kept_end = members_.sort_from(first);
      for (std::size_t i = kept_end; i < members_.size(); ++i) {
        if (!check(members_[i].value, depth + 1)) return false;
      }
      const auto object = out.object(at, kept_end - first);
      for (std::size_t i = first; i < kept_end; ++i) {
        const auto item = members_[i];
        if (!value(item.value, out, out.member(object, item.key), depth + 1)) return false;
      }
      members_.pop_to(first);
      return true;
    }
  }

  unsigned max_depth_;
  bool zero_seen_ = false;
  MemberStack<dom::element> members_;
};

}  // namespace kiv::json
