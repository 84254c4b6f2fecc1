#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "kiv/common/json.h"
#include "kiv/common/json_document.h"
#include "kiv/common/json_walk.h"

namespace kiv::json {
namespace {

std::string text_of(const Value& value) {
  auto text = write(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("<failed>");
}

struct FloatCase {
  double value;
  const char* text;
};

class JsonWriterFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(JsonWriterFloat, UsesTheMessageNumberForm) {
  EXPECT_EQ(text_of(Value(GetParam().value)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonWriterFloat,
    testing::Values(
        FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{2.0, "2.0"},
        FloatCase{100.0, "100.0"}, FloatCase{12.5, "12.5"}, FloatCase{-2.5, "-2.5"},
        FloatCase{0.1, "0.1"}, FloatCase{1700000000.25, "1700000000.25"},
        // fixed notation for decimal exponents -5 to 15
        FloatCase{1e-5, "0.00001"}, FloatCase{1.5e-5, "0.000015"},
        FloatCase{1.0000000000000003e-5, "0.000010000000000000003"},
        FloatCase{1e15, "1000000000000000.0"}, FloatCase{9999999999999998.0, "9999999999999998.0"},
        FloatCase{123456.789, "123456.789"},
        // exponent notation outside it, without leading zeros or a ".0"
        FloatCase{1e16, "1e+16"}, FloatCase{1e-6, "1e-6"}, FloatCase{1.5e-7, "1.5e-7"},
        FloatCase{-1.25e100, "-1.25e+100"}, FloatCase{1.2345678901234568e17, "1.2345678901234568e+17"},
        FloatCase{5e-324, "5e-324"}, FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
        FloatCase{0.30000000000000004, "0.30000000000000004"}));

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns cover every exponent; half are scaled near 1 instead.
    double value = std::bit_cast<double>(rng());
    if (i % 2 == 1) value = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
    if (!std::isfinite(value)) continue;
    const std::string text = text_of(Value(value));
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    // a float never reads back as an integer
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(JsonWriter, NonFiniteNumbersFail) {
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    Array nested{Value(1.0), Value(Object{})};
    nested.back().get_if<Object>()->set("x", value);
    auto text = write(Value(std::move(nested)));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "a non-finite number cannot be written as JSON");
  }
}

struct TextCase {
  Value value;
  const char* text;
};

class JsonWriterText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonWriterText, WritesCompactText) { EXPECT_EQ(text_of(GetParam().value), GetParam().text); }

Value object_of(std::initializer_list<std::pair<const char*, Value>> items) {
  Object o;
  for (const auto& [k, v] : items) o.set(k, v);
  return Value(std::move(o));
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonWriterText,
    testing::Values(
        TextCase{Value(nullptr), "null"}, TextCase{Value(true), "true"}, TextCase{Value(false), "false"},
        TextCase{Value(std::uint64_t{7}), "7"},
        TextCase{Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        TextCase{Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        TextCase{Value(std::int64_t{0}), "0"},
        // only the quote, the backslash and control characters are escaped
        TextCase{Value("a\"b\\c/d"), R"("a\"b\\c/d")"},
        TextCase{Value("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
        TextCase{Value(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\""},
        TextCase{Value("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        TextCase{Value(Array{}), "[]"}, TextCase{Value(Object{}), "{}"},
        TextCase{Value(Array{Value(1.0), Value(nullptr), Value(Array{Value("x")})}), R"([1.0,null,["x"]])"},
        TextCase{object_of({{"b", Value(std::int64_t{-1})}, {"a\n", object_of({{"z", Value()}, {"y", Value(Array{})}})},
                            {"B", Value(0.5)}}),
                 R"({"B":0.5,"a\n":{"y":[],"z":null},"b":-1})"}));

TEST(JsonWriter, EscapesAtEveryPositionOfLongStrings) {
  // Plain runs long and short, with the bytes that need escaping anywhere.
  const std::string pieces[] = {"a", "abcdefghijklmnop", "\"", "\\", "\n", std::string(1, '\0'), "\x1f",
                                " ", "\x7f", "\xc3\xa9", "/"};
  const std::string escaped[] = {"a", "abcdefghijklmnop", "\\\"", "\\\\", "\\n", "\\u0000", "\\u001f",
                                 " ", "\x7f", "\xc3\xa9", "/"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text, expected = "\"";
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      const std::size_t k = rng() % std::size(pieces);
      text += pieces[k];
      expected += escaped[k];
    }
    expected += '"';
    std::string out;
    write_string(text, out);
    ASSERT_EQ(out, expected);
  }
}

TEST(JsonWriter, AppendsToTheGivenText) {
  std::string out = "x=";
  ASSERT_TRUE(write(Value(Array{Value(true)}), out).has_value());
  EXPECT_EQ(out, "x=[true]");
}

// A random value of every kind, nested a few levels, with keys made to
// collide and to need escaping.
Value random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth < 4 ? 9 : 6)) {
    case 0: return Value(nullptr);
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(static_cast<std::uint64_t>(rng() >> (rng() % 64)));
    case 3: return Value(-static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
      const double value = std::bit_cast<double>(rng());
      return Value(std::isfinite(value) ? value : std::ldexp(static_cast<double>(rng() % 1000), -7));
    }
    case 5: {
      static const char* const kPieces[] = {"a", "\"", "\\", "\n", "\x1f", "\xc3\xa9", "/", "key"};
      std::string text;
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
      return Value(std::move(text));
    }
    case 6:
    case 7: {
      Object object;
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
        static const char* const kKeys[] = {"b", "a", "A", "", "\t", "k\xc3\xa9", "z"};
        object.set(kKeys[rng() % std::size(kKeys)], random_value(rng, depth + 1));
      }
      return Value(std::move(object));
    }
    default: {
      Array array;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) array.push_back(random_value(rng, depth + 1));
      return Value(std::move(array));
    }
  }
}

// The text TextOut makes of a text's document, walked as the fast reader walks it.
std::string walked_text(std::string_view text) {
  const Document document(text);
  EXPECT_TRUE(document.root().has_value());
  std::string out = "<";
  TextOut text_out(out);
  DomWalk walk;
  EXPECT_TRUE(walk.value(*document.root(), text_out, {}, 1));
  EXPECT_TRUE(text_out.ok());
  return out;
}

TEST(JsonTextOut, WritesWhatTheWriterWritesOfTheSameValue) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = text_of(random_value(rng, 0));
    ASSERT_EQ(walked_text(text), "<" + text) << text;
  }
}

TEST(JsonTextOut, SortsKeysAndKeepsTheLastOfARepeatedOne) {
  EXPECT_EQ(walked_text(R"( {"b": [1, {}], "a": {"y": [], "x": 2.50}, "b": {"d": null, "c": "\u00e9"}} )"),
            "<{\"a\":{\"x\":2.5,\"y\":[]},\"b\":{\"c\":\"\xc3\xa9\",\"d\":null}}");
}

TEST(JsonTextOut, NotesANonFiniteNumberWithoutWritingIt) {
  std::string out;
  TextOut text_out(out);
  const auto array = text_out.array({}, 2);
  text_out.real(text_out.item(array), 1.5);
  text_out.real(text_out.item(array), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(text_out.ok());
  EXPECT_EQ(out, "[1.5,]");
}

}  // namespace
}  // namespace kiv::json
