#include "kiv/common/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kiv {
namespace {

struct PlainCase {
  double value;
  const char* text;
};

class FormatPlain : public testing::TestWithParam<PlainCase> {};

TEST_P(FormatPlain, ShortestDigitsWithoutExponent) {
  EXPECT_EQ(format_plain(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatPlain,
    testing::Values(PlainCase{100.0, "100"}, PlainCase{0.5, "0.5"}, PlainCase{2.5, "2.5"},
                    PlainCase{33.3, "33.3"}, PlainCase{0.1 + 0.2, "0.30000000000000004"},
                    PlainCase{1e21, "1000000000000000000000"}, PlainCase{1e-7, "0.0000001"},
                    PlainCase{-3.0, "-3"}, PlainCase{0.0, "0"}, PlainCase{-0.0, "-0"},
                    PlainCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    PlainCase{std::numeric_limits<double>::infinity(), "inf"},
                    PlainCase{-std::numeric_limits<double>::infinity(), "-inf"}));

TEST(StrCat, JoinsMixedParts) {
  EXPECT_EQ(str_cat("a=", 5u, ", b=", -7, ", c=", 2.5, ", d=", true, ' ', std::string("x")),
            "a=5, b=-7, c=2.5, d=true x");
  EXPECT_EQ(str_cat(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
}  // namespace kiv
