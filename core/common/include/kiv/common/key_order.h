#pragma once
// The order of JSON object keys, and the one rule for repeated keys: entries
// in ascending byte order of their keys, the last of a repeated key winning.
// Every reader that gives an object (or a map of the cycle record) its keys
// keeps to it through sort_last_wins.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::json {

// Byte-wise a < b, inline: keys are short and mostly differ early, where a
// library memcmp call per comparison would cost more than the comparison.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Sorts the entries by the key `key_of` gives, keeping the last entry of
// each repeated key: the kept ones end up in front, unique and ascending,
// and their count is returned; the replaced ones follow them, in no
// particular order, for readers that must still check them.
template <class Entry, class KeyOf>
std::size_t sort_last_wins(std::span<Entry> entries, KeyOf key_of) {
  const auto less = [&](const Entry& a, const Entry& b) {
    return key_less(std::invoke(key_of, a), std::invoke(key_of, b));
  };
  const std::size_t n = entries.size();
  // Most objects come with their keys in order already.
  std::size_t i = 1;
  while (i < n && less(entries[i - 1], entries[i])) ++i;
  if (i >= n) return n;
  // Stable, so that of repeated keys the last one read ends its run. Objects
  // are small; insertion beats the library sort on a few dozen entries.
  if (n <= 32) {
    for (; i < n; ++i) {
      Entry item = std::move(entries[i]);
      std::size_t j = i;
      for (; j > 0 && less(item, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(item);
    }
  } else {
    // By key, then by position: the order of a stable sort. Not
    // std::stable_sort: clang flags the deprecated buffer call inside the
    // one of the standard library we build with.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (less(entries[a], entries[b])) return true;
      if (less(entries[b], entries[a])) return false;
      return a < b;
    });
    std::vector<Entry> sorted;
    sorted.reserve(n);
    for (std::size_t k : order) sorted.push_back(std::move(entries[k]));
    std::move(sorted.begin(), sorted.end(), entries.begin());
  }
  std::size_t kept = 0;
  for (i = 0; i < n; ++i) {
    const bool last_of_key = i + 1 == n || less(entries[i], entries[i + 1]);
    if (!last_of_key) continue;
    if (kept != i) std::swap(entries[kept], entries[i]);
    ++kept;
  }
  return kept;
}

// The entries of the objects a walk is inside, on one stack: an object's
// entries are pushed, sorted with sort_last_wins and read by index (nested
// objects push onto the same stack, so no iterator stays valid), then popped.
// The room is kept per thread and value type from walk to walk, so that a
// walk of a loop's records does not allocate. Stacks of one value type made
// for the same walk share it, which holds as they push and pop in turn; a
// new stack clears it, so one walk at a time per thread.
template <class Value>
class MemberStack {
 public:
  struct Entry {
    std::string_view key;
    Value value;
  };

  MemberStack() : entries_(kept()) {
    // Shrunk back after a value with very many entries.
    if (entries_.capacity() > 4096) entries_ = {};
    entries_.clear();  // a walk that gave up leaves its entries behind
  }
  MemberStack(const MemberStack&) = delete;
  MemberStack& operator=(const MemberStack&) = delete;

  std::size_t size() const { return entries_.size(); }
  void push(std::string_view key, Value value) { entries_.push_back({key, value}); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  // Sorts the entries from `first` on; the kept ones end at the result, the
  // replaced ones follow up to size().
  std::size_t sort_from(std::size_t first) {
    return first + sort_last_wins(std::span(entries_).subspan(first), [](const Entry& e) { return e.key; });
  }
  void pop_to(std::size_t first) { entries_.resize(first); }

 private:
  static std::vector<Entry>& kept() {
    thread_local std::vector<Entry> entries;
    return entries;
  }

  std::vector<Entry>& entries_;
};

}  // namespace kiv::json
