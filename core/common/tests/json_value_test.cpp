#include <gtest/gtest.h>

#include "kiv/common/json.h"

namespace kiv::json {
namespace {

TEST(JsonObject, KeepsKeysAscendingByteOrderAndLastValueWins) {
  Object o;
  o.set("b", std::uint64_t{1});
  o.set("a", std::int64_t{-2});
  o.set("\xc3\xa9", true);  // above 0x7f sorts after ASCII
  o.set("B", nullptr);
  o.set("a", 2.5);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.entries()[0].first, "B");
  EXPECT_EQ(o.entries()[1].first, "a");
  EXPECT_EQ(o.entries()[2].first, "b");
  EXPECT_EQ(o.entries()[3].first, "\xc3\xa9");
  ASSERT_NE(o.find("a"), nullptr);
  EXPECT_EQ(*o.find("a"), Value(2.5));
  EXPECT_EQ(o.find("c"), nullptr);
}

TEST(JsonValue, NumbersKeepTheirForm) {
  EXPECT_NE(Value(std::uint64_t{1}), Value(std::int64_t{1}));
  EXPECT_NE(Value(std::uint64_t{1}), Value(1.0));
  Value v(Object{});
  v.get_if<Object>()->set("k", Array{Value("x"), Value(nullptr)});
  ASSERT_NE(v.find("k"), nullptr);
  EXPECT_EQ(v.find("k")->get_if<Array>()->size(), 2u);
  EXPECT_EQ(Value("s").find("k"), nullptr);
}

}  // namespace
}  // namespace kiv::json
