#include "kiv/common/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kiv {
namespace {

struct PlainCase {
  double value;
  std::string text;
};

class FormatPlain : public testing::TestWithParam<PlainCase> {};

TEST_P(FormatPlain, ShortestDigitsWithoutExponent) {
  EXPECT_EQ(format_plain(GetParam().value), GetParam().text);
}

std::string zeros(std::size_t n) { return std::string(n, '0'); }

INSTANTIATE_TEST_SUITE_P(
    Values, FormatPlain,
    testing::Values(PlainCase{100.0, "100"}, PlainCase{0.5, "0.5"}, PlainCase{2.5, "2.5"},
                    PlainCase{33.3, "33.3"}, PlainCase{0.1, "0.1"}, PlainCase{-1.25, "-1.25"},
                    PlainCase{0.1 + 0.2, "0.30000000000000004"}, PlainCase{1e21, "1" + zeros(21)},
                    PlainCase{1e22, "1" + zeros(22)}, PlainCase{1e16, "1" + zeros(16)},
                    PlainCase{123456789012345680000.0, "123456789012345680000"},
                    PlainCase{9007199254740993.0, "9007199254740992"},
                    PlainCase{1e-7, "0.0000001"}, PlainCase{1.5e-10, "0.00000000015"},
                    // Shortest digits that read back, then zeros: not the exact binary value.
                    PlainCase{std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
                    PlainCase{-std::numeric_limits<double>::max(), "-17976931348623157" + zeros(292)},
                    PlainCase{std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
                    PlainCase{std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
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
