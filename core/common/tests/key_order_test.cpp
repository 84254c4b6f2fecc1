#include "kiv/common/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kiv::json {
namespace {

// (key, position in the input)
using Entry = std::pair<std::string, int>;

std::vector<Entry> entries_of(const std::vector<std::string>& keys) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], static_cast<int>(i));
  return out;
}

// What sort_last_wins must give, by the rule itself: a map assigned in input
// order holds each key once, ascending byte-wise, with its last position.
void expect_last_wins(const std::vector<std::string>& keys) {
  std::map<std::string, int> model;
  for (std::size_t i = 0; i < keys.size(); ++i) model[keys[i]] = static_cast<int>(i);
  std::vector<Entry> entries = entries_of(keys);
  const std::size_t kept = sort_last_wins(std::span(entries), &Entry::first);
  ASSERT_EQ(kept, model.size());
  EXPECT_EQ(std::vector<Entry>(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept)),
            std::vector<Entry>(model.begin(), model.end()));
  // The replaced ones follow, each of them once.
  std::vector<int> replaced;
  for (std::size_t i = kept; i < entries.size(); ++i) replaced.push_back(entries[i].second);
  std::ranges::sort(replaced);
  std::vector<int> expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (model[keys[i]] != static_cast<int>(i)) expected.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(replaced, expected);
}

TEST(SortLastWins, KeepsTheLastOfEachKeyAscendingAndTheReplacedBehind) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"a", "b", "c"},
      {"c", "b", "a"},
      {"b", "a", "b", "a", "b"},
      {"", "a", ""},
      {"\xc3\xa9", "z", "Z", "a"},  // bytes above 0x7f sort after ASCII, upper case before lower
      {"ab", "a", "abc", "a"},
  };
  for (const auto& keys : cases) expect_last_wins(keys);
}

// Past 32 entries the library sort takes over from insertion.
TEST(SortLastWins, AgreesWithTheRuleOnRandomObjectsOfEverySize) {
  std::mt19937 rng(20261212);
  for (std::size_t size : {2, 31, 32, 33, 100, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> keys(size);
      for (auto& key : keys) key = std::string(1 + rng() % 2, static_cast<char>('a' + rng() % 12));
      expect_last_wins(keys);
    }
  }
}

}  // namespace
}  // namespace kiv::json
