// Object keeps its entries sorted by key so lookups are binary searches and
// writing needs no sort.

#include <algorithm>

#include "kiv/common/json.h"
#include "kiv/common/key_order.h"

namespace kiv::json {
namespace {

// After lower_bound, equality is !(key < found).

template <class Entries>
auto lower(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& entry, std::string_view k) { return key_less(entry.first, k); });
}

}  // namespace

Value& Object::set(std::string key, Value value) {
  // Readers append keys mostly in order; check the end before searching.
  if (entries_.empty() || key_less(entries_.back().first, key)) {
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  auto it = lower(entries_, key);
  if (it != entries_.end() && !key_less(key, it->first)) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

const Value* Object::find(std::string_view key) const {
  auto it = lower(entries_, key);
  return it != entries_.end() && !key_less(key, it->first) ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower(entries_, key);
  return it != entries_.end() && !key_less(key, it->first) ? &it->second : nullptr;
}

bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

}  // namespace kiv::json
