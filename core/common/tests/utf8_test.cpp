#include <gtest/gtest.h>

#include <string>

#include "kiv/common/utf8.h"

namespace kiv::utf8 {
namespace {

struct Case {
  const char* name;
  std::string text;
  const char* fault;  // nullptr when well formed
};

class Utf8Check : public testing::TestWithParam<Case> {};

TEST_P(Utf8Check, FindsTheFirstFault) {
  const auto fault = first_fault(GetParam().text);
  if (GetParam().fault == nullptr) {
    EXPECT_FALSE(fault) << describe(*fault);
  } else {
    ASSERT_TRUE(fault);
    EXPECT_EQ(describe(*fault), GetParam().fault);
  }
}

// Faults placed after a run of ASCII longer than a word, so the word-at-a-time
// skip must stop at the right byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Check,
    testing::Values(
        Case{"empty", "", nullptr}, Case{"ascii", "plain ascii text, longer than a word", nullptr},
        Case{"every_length", "a\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", nullptr},
        Case{"lone_continuation", "0123456789\x80", "invalid start byte at offset 10"},
        Case{"overlong_two", "0123456789\xc0\xaf", "invalid start byte at offset 10"},
        Case{"overlong_three", "0123456789\xe0\x80\xaf", "invalid continuation byte at offset 11"},
        Case{"surrogate", "0123456789\xed\xa0\x80", "invalid continuation byte at offset 11"},
        Case{"above_max", "0123456789\xf4\x90\x80\x80", "invalid continuation byte at offset 11"},
        Case{"bad_third", "0123456789\xe2\x82x", "invalid continuation byte at offset 12"},
        Case{"cut_short", "0123456789\xe2\x82", "incomplete sequence at offset 10"},
        Case{"f5", "\xf5\x80\x80\x80", "invalid start byte at offset 0"}),
    [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(Utf8Fault, StartsAtTheSequenceAndPointsAtTheBrokenByte) {
  const auto fault = first_fault("ab\xf0\x9f\x98x");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->start, 2u);
  EXPECT_EQ(fault->offset, 5u);
}

}  // namespace
}  // namespace kiv::utf8
