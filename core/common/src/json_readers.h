#pragma once
// The two readers behind json::parse. The fast one only ever accepts: it gives
// nothing for a text it refuses or cannot vouch for, and whatever it accepts
// the exact one accepts with the same value. The exact one decides every other
// text and words its error. Kept apart so that the two can be checked against
// each other.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/error.h"
#include "kiv/common/json.h"

namespace kiv::json {

std::optional<Value> parse_fast(std::string_view text, unsigned max_depth);
Result<Value> parse_exact(std::string_view text, unsigned max_depth);

// Equal in kind and in every bit, which Value's == is not for floats: the
// readers must agree on -0.0 against 0.0 too.
inline bool same_value(const Value& a, const Value& b) {
  if (a.storage().index() != b.storage().index()) return false;
  if (const double* x = a.get_if<double>()) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
  }
  if (const Array* x = a.get_if<Array>()) return std::ranges::equal(*x, *b.get_if<Array>(), same_value);
  if (const Object* x = a.get_if<Object>()) {
    return std::ranges::equal(x->entries(), b.get_if<Object>()->entries(),
                              [](const Object::Entry& p, const Object::Entry& q) {
                                return p.first == q.first && same_value(p.second, q.second);
                              });
  }
  return a == b;
}

}  // namespace kiv::json
