#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "kiv/common/json.h"
#include "kiv/common/json_sax.h"
#include "kiv/common/strings.h"

namespace kiv::json {
namespace {

Value obj(std::initializer_list<std::pair<const char*, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.set(k, v);
  return Value(std::move(o));
}

Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

Value u(std::uint64_t v) { return Value(v); }
Value i(std::int64_t v) { return Value(v); }

struct Accepted {
  std::string text;
  Value expected;
};

class ParseAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepts, GivesTheValue) {
  auto r = parse(GetParam().text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAccepts,
    testing::Values(
        Accepted{"null", Value()}, Accepted{" \t\r\ntrue \n", Value(true)},
        Accepted{"false", Value(false)},
        // Numbers keep the form they were written in.
        Accepted{"0", u(0)}, Accepted{"-0", u(0)}, Accepted{"7", u(7)},
        Accepted{"4294967296", u(4294967296ull)},
        Accepted{"18446744073709551615", u(std::numeric_limits<std::uint64_t>::max())},
        Accepted{"18446744073709551616", Value(18446744073709551616.0)},
        Accepted{"-1", i(-1)}, Accepted{"-2147483649", i(-2147483649ll)},
        Accepted{"-9223372036854775808", i(std::numeric_limits<std::int64_t>::min())},
        Accepted{"-9223372036854775809", Value(-9223372036854775809.0)},
        Accepted{"5.0", Value(5.0)}, Accepted{"1e2", Value(100.0)},
        Accepted{"-0.0", Value(-0.0)},
        // Full precision: these need more than the fast float path.
        Accepted{"0.30000000000000004", Value(0.1 + 0.2)},
        Accepted{"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
        Accepted{"1.7976931348623157e308", Value(1.7976931348623157e308)},
        Accepted{"4.9406564584124654e-324", Value(4.9406564584124654e-324)},
        Accepted{"1e-400", Value(0.0)},
        Accepted{"\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"", Value("a\"b\\c/\b\f\n\r\t")},
        Accepted{"\"\\u00e9\\ud83d\\ude00\"", Value("\xc3\xa9\xf0\x9f\x98\x80")},
        Accepted{"\"\xc3\xa9\"", Value("\xc3\xa9")},
        Accepted{"\"\\u0000\"", Value(std::string(1, '\0'))},
        Accepted{"[]", Value(Array{})}, Accepted{"{}", Value(Object{})},
        Accepted{"[1,-1,1.5,\"x\",null,[true]]",
                 arr({u(1), i(-1), Value(1.5), Value("x"), Value(), arr({Value(true)})})},
        // Keys end up in ascending byte order; of a repeated key the last wins.
        Accepted{"{\"b\":1,\"a\":{\"d\":[],\"c\":2},\"\xc3\xa9\":0,\"B\":3,\"b\":4}",
                 obj({{"B", u(3)},
                      {"a", obj({{"c", u(2)}, {"d", Value(Array{})}})},
                      {"b", u(4)},
                      {"\xc3\xa9", u(0)}})}));

struct Refused {
  std::string text;
  std::string message;
};

class ParseRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ParseRefuses, WithWhatAndWhere) {
  auto r = parse(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRefuses,
    testing::Values(
        Refused{"", "no value in input at line 1 column 1"},
        Refused{"  \n ", "no value in input at line 2 column 2"},
        Refused{"NaN", "expected a value at line 1 column 1"},
        Refused{"[1,Infinity]", "expected a value at line 1 column 4"},
        Refused{"-Infinity", "expected a value at line 1 column 2"},
        Refused{"// c\n1", "expected a value at line 1 column 1"},
        Refused{"1 /* c */", "trailing characters after the value at line 1 column 3"},
        Refused{"{} {}", "trailing characters after the value at line 1 column 4"},
        Refused{"1 x", "trailing characters after the value at line 1 column 3"},
        // A NUL byte does not end the text early.
        Refused{std::string("1 \0 2", 5), "unexpected NUL byte at line 1 column 3"},
        Refused{std::string("[\0]", 3), "unexpected NUL byte at line 1 column 2"},
        Refused{std::string("\"a\0\"", 4), "unexpected NUL byte at line 1 column 3"},
        Refused{"[1,]", "expected a value at line 1 column 4"},
        Refused{"{\"a\":1,}", "expected a string key at line 1 column 8"},
        Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refused{"{\"a\":1", "unexpected end of input at line 1 column 7"},
        Refused{"[\n  1,\n  tru]", "expected a value at line 3 column 6"},
        Refused{"\"abc", "unexpected end of input at line 1 column 5"},
        Refused{"\"\\x\"", "invalid escape in string at line 1 column 2"},
        Refused{"\"\\u12g4\"", "invalid \\u escape at line 1 column 2"},
        Refused{"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        Refused{"[\"\\udc00\"]", "unpaired surrogate in \\u escape at line 1 column 9"},
        Refused{"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        Refused{"{\"\\udfff\":1}", "unpaired surrogate in \\u escape at line 1 column 9"},
        Refused{"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        Refused{"\"a\tb\"", "control character in string at line 1 column 3"},
        Refused{"01", "trailing characters after the value at line 1 column 2"},
        Refused{"1.", "unexpected end of input at line 1 column 3"},
        Refused{"1.e5", "expected digits after the decimal point at line 1 column 3"},
        Refused{"1e+", "unexpected end of input at line 1 column 4"},
        Refused{"[1e400]", "number out of range at line 1 column 2"},
        Refused{"[1.8e308]", "number out of range at line 1 column 8"},
        Refused{"[-1.8e308, 1]", "number out of range at line 1 column 9"},
        Refused{"+1", "expected a value at line 1 column 1"},
        // Columns count characters, not bytes.
        Refused{"[\"\xc3\xa9\xe2\x82\xac\", x]", "expected a value at line 1 column 8"}));

std::string nested(unsigned levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseDepth, OutermostValueIsLevelOne) {
  EXPECT_TRUE(parse(nested(127)).has_value());
  EXPECT_TRUE(parse("{\"a\":" + nested(126) + "}").has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "nesting deeper than 127 levels at line 1 column 128");
  auto limited = parse("[{\"a\":[]}]", 2);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message, "nesting deeper than 2 levels at line 1 column 7");
  EXPECT_TRUE(parse("1", 0).has_value());
}

TEST(ParseDepth, VeryDeepInputIsRefusedWithoutExhaustingTheStack) {
  std::string objects;
  for (int k = 0; k < 200'000; ++k) objects += "{\"a\":";
  for (const std::string& text : {std::string(1'000'000, '['), objects}) {
    auto limited = parse(text);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().message,
              str_cat("nesting deeper than 127 levels at line 1 column ",
                      text[0] == '[' ? 128 : 127 * 5 + 1));
  }
  // Without an effective limit reading still takes no stack per level.
  auto unlimited = parse(std::string(100'000, '['), 1'000'000);
  ASSERT_FALSE(unlimited.has_value());
  EXPECT_EQ(unlimited.error().message, "unexpected end of input at line 1 column 100001");
}

TEST(ParseObject, ManyKeysInReverseOrderStaySortedAndUnique) {
  std::string text = "{";
  for (int k = 50'000; k > 0; --k) {
    text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  }
  text += "\"k7\":0}";
  auto r = parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Object* o = r->get_if<Object>();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 50'000u);
  EXPECT_TRUE(std::ranges::is_sorted(o->entries(), {}, &Object::Entry::first));
  EXPECT_EQ(*o->find("k7"), u(0));
  EXPECT_EQ(*o->find("k50000"), u(50000));
}

TEST(PositionAt, CountsLinesAndCharacters) {
  std::string_view text = "ab\n\xc3\xa9x\n";
  EXPECT_EQ(position_at(text, 0).column, 1u);
  EXPECT_EQ(position_at(text, 2).column, 3u);
  EXPECT_EQ(position_at(text, 3).line, 2u);
  EXPECT_EQ(position_at(text, 5).column, 2u);  // after the two-byte character
  EXPECT_EQ(position_at(text, 99).line, 3u);
  EXPECT_EQ(error_at(text, 5, "oops"), "oops at line 2 column 2");
}

}  // namespace
}  // namespace kiv::json
