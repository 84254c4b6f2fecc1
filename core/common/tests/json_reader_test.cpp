#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "../src/json_readers.h"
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
  EXPECT_PRED2(same_value, *r, GetParam().expected);
  auto exact = parse_exact(GetParam().text, 127);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_PRED2(same_value, *exact, GetParam().expected);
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
        Accepted{"1e-400", Value(0.0)}, Accepted{"-1e-400", Value(-0.0)},
        Accepted{"1.7976931348623158e308", Value(1.7976931348623157e308)},
        Accepted{"123456789012345678901234567890", Value(1.2345678901234568e29)},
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
  EXPECT_FALSE(parse_fast(GetParam().text, 127).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRefuses,
    testing::Values(
        Refused{"", "no value in input at line 1 column 1"},
        Refused{"  \n ", "no value in input at line 2 column 2"},
        Refused{"NaN", "expected value at line 1 column 1"},
        Refused{"[1,Infinity]", "expected value at line 1 column 4"},
        Refused{"-Infinity", "expected value at line 1 column 2"},
        Refused{"// c\n1", "expected value at line 1 column 1"},
        Refused{"1 /* c */", "trailing characters after the value at line 1 column 3"},
        Refused{"{} {}", "trailing characters after the value at line 1 column 4"},
        Refused{"1 x", "trailing characters after the value at line 1 column 3"},
        // A NUL byte does not end the text early.
        Refused{std::string("1 \0 2", 5), "unexpected NUL byte at line 1 column 3"},
        Refused{std::string("[\0]", 3), "unexpected NUL byte at line 1 column 2"},
        Refused{std::string("\"a\0\"", 4), "unexpected NUL byte at line 1 column 3"},
        Refused{"[1,]", "expected value at line 1 column 4"},
        Refused{"{\"a\":1,}", "expected a string key at line 1 column 8"},
        Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refused{"{\"a\":1", "unexpected end of input at line 1 column 7"},
        Refused{"[\n  1,\n  tru]", "expected value at line 3 column 6"},
        Refused{"\"abc", "unexpected end of input at line 1 column 5"},
        Refused{"\"\\x\"", "invalid escape in string at line 1 column 2"},
        Refused{"\"\\u12g4\"", "invalid \\u escape at line 1 column 2"},
        Refused{"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        Refused{"[\"\\udc00\"]", "unpaired surrogate in \\u escape at line 1 column 9"},
        Refused{"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        Refused{"{\"\\udfff\":1}", "unpaired surrogate in \\u escape at line 1 column 9"},
        Refused{"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        Refused{"\"a\tb\"", "control character in string at line 1 column 3"},
        Refused{"[\"\\n long enough for a wide scan \x1a\"]",
                "control character in string at line 1 column 34"},
        Refused{"{\"a long enough key for a wide scan \x1f\":1}",
                "control character in string at line 1 column 37"},
        Refused{"01", "trailing characters after the value at line 1 column 2"},
        Refused{"1.", "unexpected end of input at line 1 column 3"},
        Refused{"1.e5", "expected digits after the decimal point at line 1 column 3"},
        Refused{"1e+", "unexpected end of input at line 1 column 4"},
        Refused{"[1e400]", "number out of range at line 1 column 2"},
        Refused{"[1.8e308]", "number out of range at line 1 column 8"},
        Refused{"[-1.8e308, 1]", "number out of range at line 1 column 9"},
        Refused{"+1", "expected value at line 1 column 1"},
        Refused{"[1.7976931348623159e308]", "number out of range at line 1 column 23"},
        Refused{"1 2", "trailing characters after the value at line 1 column 3"},
        Refused{"[] 1", "trailing characters after the value at line 1 column 4"},
        Refused{"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        Refused{"\"\xc0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        Refused{"{\"\xf4\x90\x80\x80\":1}", "invalid UTF-8 in string at line 1 column 3"},
        Refused{"tru", "unexpected end of input at line 1 column 4"},
        Refused{"nulll", "trailing characters after the value at line 1 column 5"},
        // Columns count characters, not bytes.
        Refused{"[\"\xc3\xa9\xe2\x82\xac\", x]", "expected value at line 1 column 8"}));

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

// What the fast reader must do with a text: take it itself (with the exact
// reader's value), leave it to the exact reader, or either.
enum class Fast { Takes, Defers, Either };

// Whatever the fast reader gives, the exact reader gives too.
void expect_agreement(std::string_view text, unsigned max_depth, Fast fast_must) {
  std::optional<Value> fast = parse_fast(text, max_depth);
  Result<Value> exact = parse_exact(text, max_depth);
  if (fast_must != Fast::Either) {
    EXPECT_EQ(fast.has_value(), fast_must == Fast::Takes);
  }
  if (!fast) return;
  ASSERT_TRUE(exact.has_value()) << "only the fast reader accepts: " << exact.error().message;
  EXPECT_PRED2(same_value, *fast, *exact);
}

struct Differential {
  std::string text;
  unsigned max_depth;
  Fast fast;
};

class FastReader : public testing::TestWithParam<Differential> {};

TEST_P(FastReader, AgreesWithTheExactReader) {
  SCOPED_TRACE(GetParam().text.substr(0, 80));
  expect_agreement(GetParam().text, GetParam().max_depth, GetParam().fast);
}

std::string many_keys(bool ascending, bool repeated) {
  std::string text = "{";
  for (int k = 0; k < 100; ++k) {
    int n = ascending ? k : 99 - k;
    text += str_cat("\"k", n < 10 ? "0" : "", n, "\":", k, ",");
    if (repeated && k % 7 == 0) text += str_cat("\"k", n < 10 ? "0" : "", n, "\":[", -k, "],");
  }
  return text + "\"k00\":\"last\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FastReader,
    testing::Values(
        Differential{"{\"cycle_id\":7,\"t\":1712345678.25,\"q\":[0.1,-2.5e-3,3E2,-0,-0.0,0.0],"
                     "\"ok\":true,\"none\":null,\"s\":\"a\\n\\u00e9\\ud83d\\ude00\xe2\x82\xac\","
                     "\"nested\":{\"z\":{},\"a\":[[]],\"m\":{\"x\":-9223372036854775808}}}",
                     127, Fast::Takes},
        Differential{" [ 1 , \"\\/\\\"\" ] \r\n", 127, Fast::Takes},
        Differential{"{\"b\":1,\"a\":2,\"b\":{\"c\":3},\"\":4,\"\\u0062\":5}", 127, Fast::Takes},
        Differential{many_keys(true, false), 127, Fast::Takes},
        Differential{many_keys(false, false), 127, Fast::Takes},
        Differential{many_keys(false, true), 127, Fast::Takes},
        Differential{many_keys(true, true), 127, Fast::Takes},
        // Numbers at the edges of their forms.
        Differential{"[18446744073709551615,9223372036854775807,9223372036854775808,"
                     "-9223372036854775807,-1,0,-0,1e0,-1E-0,1.5e+3,0.1e1]",
                     127, Fast::Takes},
        Differential{"[0.1000000000000000055511151231257827021181583404541015625,"
                     "2.4703282292062328e-324,2.4703282292062327e-324,"
                     "9007199254740993,9007199254740993.0,1e23,8.98846567431158e307,"
                     "1.7976931348623158079e308,-0e-999,0.0e12,4.9e-324]",
                     127, Fast::Takes},
        // The exact reader refuses some numbers by their written form alone.
        Differential{"[0e309]", 127, Fast::Defers},
        Differential{"[0.0e309]", 127, Fast::Either},
        Differential{"[-0.000E+0309]", 127, Fast::Either},
        Differential{"[0.0, \"0e999\"]", 127, Fast::Either},
        Differential{"[0.0e-999, 0E+99]", 127, Fast::Takes},
        Differential{"[1" + std::string(400, '0') + "e-390]", 127, Fast::Defers},
        Differential{"[" + std::string(290, '7') + ".5]", 127, Fast::Takes},
        // Beyond 64 bits an integer reads as a double; the fast reader may
        // leave it to the exact one.
        Differential{"[18446744073709551616,-9223372036854775809,100000000000000000000000]", 127,
                     Fast::Either},
        Differential{"[1e309]", 127, Fast::Defers},
        Differential{"[-1e309]", 127, Fast::Defers},
        // Nesting: the outermost value is level one.
        Differential{nested(127), 127, Fast::Takes},
        Differential{nested(128), 127, Fast::Defers},
        Differential{"[{\"a\":[]}]", 3, Fast::Takes},
        Differential{"[{\"a\":[]}]", 2, Fast::Defers},
        Differential{"{\"a\":{}}", 1, Fast::Defers},
        Differential{"7", 0, Fast::Takes},
        Differential{"[]", 0, Fast::Defers},
        // A value that a repeated key replaces is still read in full.
        Differential{"{\"a\":[[1]],\"a\":2}", 2, Fast::Defers},
        Differential{"{\"a\":{\"b\":\"\\udc00\"},\"a\":2}", 127, Fast::Defers},
        Differential{"{\"a\":{\"\\udc00\":1},\"a\":2}", 127, Fast::Defers},
        Differential{"{\"a\":[0e309],\"a\":2}", 127, Fast::Defers},
        Differential{"{\"a\":[[1]],\"a\":2}", 3, Fast::Takes},
        Differential{nested(300), 1000, Fast::Either},
        // Only the exact reader words what is wrong.
        Differential{"", 127, Fast::Defers},
        Differential{" ", 127, Fast::Defers},
        Differential{"{} {}", 127, Fast::Defers},
        Differential{"[1] x", 127, Fast::Defers},
        Differential{std::string("[1]\0", 4), 127, Fast::Defers},
        Differential{std::string("1\0", 2), 127, Fast::Defers},
        Differential{std::string("\"\0\"", 3), 127, Fast::Defers},
        Differential{"\"\\udc00\"", 127, Fast::Defers},
        Differential{"\"\\ud800\"", 127, Fast::Defers},
        Differential{"\"\\ud800\\ud800\"", 127, Fast::Defers},
        Differential{"\"\\uD83D\\uDE0\"", 127, Fast::Defers},
        Differential{"\"\xed\xbf\xbf\"", 127, Fast::Defers},
        Differential{"\"\xe0\x9f\xbf\"", 127, Fast::Defers},
        Differential{"\"\xf0\x8f\xbf\xbf\"", 127, Fast::Defers},
        Differential{"\"\xc3\"", 127, Fast::Defers},
        Differential{"\"\x1f\"", 127, Fast::Defers},
        Differential{"\"\x7f\"", 127, Fast::Takes},
        Differential{"[01]", 127, Fast::Defers},
        Differential{"[-]", 127, Fast::Defers},
        Differential{"[.5]", 127, Fast::Defers},
        Differential{"[1.]", 127, Fast::Defers},
        Differential{"[1e]", 127, Fast::Defers},
        Differential{"[-01]", 127, Fast::Defers},
        Differential{"[1,]", 127, Fast::Defers},
        Differential{"{\"a\":1,}", 127, Fast::Defers},
        Differential{"{\"a\"}", 127, Fast::Defers},
        Differential{"{1:2}", 127, Fast::Defers},
        Differential{"[true false]", 127, Fast::Defers},
        Differential{"[nul]", 127, Fast::Defers},
        Differential{"[truex]", 127, Fast::Defers},
        Differential{"[1]]", 127, Fast::Defers},
        Differential{"\xef\xbb\xbf[1]", 127, Fast::Defers},
        Differential{"[1]\x0b", 127, Fast::Defers},
        Differential{"[\"a\"\"b\"]", 127, Fast::Defers}));

TEST(FastReader, LeavesZerosWithLargeExponentsToTheExactReaderWhereverTheyStand) {
  for (std::size_t pad = 0; pad < 24; ++pad) {
    for (const char* zero : {"0e309", "-0.0E+400", "0.00e0000312"}) {
      const std::string text = "[" + std::string(pad, ' ') + "1.5,\"x\"," + zero + "]";
      SCOPED_TRACE(text);
      EXPECT_FALSE(parse_exact(text, 127).has_value());
      EXPECT_FALSE(parse_fast(text, 127).has_value());
    }
  }
}

// Random JSON texts: well-formed ones drawn from a grammar that visits the
// corners of numbers, strings, repeated keys and nesting, and damaged copies.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

  std::string document(unsigned levels) {
    std::string out;
    space(out);
    value(out, levels);
    space(out);
    return out;
  }

  // One to three bytes inserted, removed or replaced.
  std::string damaged(std::string text) {
    static constexpr char kBytes[] = "{}[],:\"\\-+.0159eEtfnu \n\x00\x01\xc3\xa9\xed\xff";
    for (unsigned edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = pick(static_cast<unsigned>(text.size()) + 1);
      const char byte = kBytes[pick(sizeof kBytes - 1)];
      switch (pick(3)) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = byte; break;
      }
    }
    return text;
  }

  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

 private:
  void space(std::string& out) {
    while (pick(4) == 0) out += " \t\r\n"[pick(4)];
  }

  void value(std::string& out, unsigned levels) {
    switch (pick(levels > 0 ? 10 : 6)) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: integer(out); break;
      case 3: real(out); break;
      case 4: case 5: string(out); break;
      case 6: case 7: array(out, levels - 1); break;
      default: object(out, levels - 1); break;
    }
  }

  void digits(std::string& out, unsigned count) {
    for (unsigned k = 0; k < count; ++k) out += static_cast<char>('0' + pick(10));
  }

  // Integers within 64 bits, boundaries included.
  void integer(std::string& out) {
    static constexpr const char* kEdges[] = {"0", "-0", "18446744073709551615", "9223372036854775807",
                                             "9223372036854775808", "-9223372036854775808",
                                             "4294967295", "-4294967296"};
    if (pick(4) == 0) {
      out += kEdges[pick(static_cast<unsigned>(std::size(kEdges)))];
      return;
    }
    const bool negative = pick(2);
    if (negative) out += '-';
    out += static_cast<char>('1' + pick(9));
    digits(out, pick(negative ? 18 : 19));
  }

  // Mantissas up to 30 digits, exponents on both sides of the double range.
  void real(std::string& out) {
    if (pick(2)) out += '-';
    const bool zero = pick(3) == 0;
    if (zero) {
      out += '0';
    } else {
      out += static_cast<char>('1' + pick(9));
      digits(out, pick(12) == 0 ? 10 + pick(20) : pick(6));
    }
    const bool fraction = pick(3) != 0;
    if (fraction) {
      out += '.';
      digits(out, 1 + (pick(12) == 0 ? pick(30) : pick(8)));
    }
    if (!fraction || pick(2)) {
      out += "eE"[pick(2)];
      if (unsigned sign = pick(3); sign < 2) out += "+-"[sign];
      // A zero with a three-digit exponent is left to the exact reader.
      const unsigned magnitude = pick(4) == 0 && !zero ? 290 + pick(50) : pick(40);
      if (pick(8) == 0) out += '0';
      out += std::to_string(magnitude);
    }
  }

  void string(std::string& out) {
    out += '"';
    for (unsigned n = pick(4) == 0 ? pick(40) : pick(8); n > 0; --n) piece(out);
    out += '"';
  }

  void piece(std::string& out) {
    static constexpr const char* kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    switch (pick(12)) {
      case 0: out += kEscapes[pick(static_cast<unsigned>(std::size(kEscapes)))]; break;
      case 1: out += str_cat("\\u00", "0123456789abcdef"[pick(16)], "0123456789ABCDEF"[pick(16)]); break;
      case 2: {  // any BMP character but a surrogate, or a pair
        unsigned c = pick(0xF800);
        if (c >= 0xD800) c += 0x800;
        char hex[8];
        std::snprintf(hex, sizeof hex, pick(2) ? "\\u%04x" : "\\u%04X", c);
        out += hex;
        if (pick(4) == 0) {
          std::snprintf(hex, sizeof hex, "\\u%04x", 0xD800 + pick(0x400));
          out += hex;
          std::snprintf(hex, sizeof hex, "\\u%04X", 0xDC00 + pick(0x400));
          out += hex;
        }
        break;
      }
      case 3: out += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"; break;
      case 4:
        if (pick(10) == 0) {  // flaws: a lone surrogate, a raw control character, bad UTF-8
          static constexpr const char* kFlaws[] = {"\\ud800", "\\udfff", "\\ud800x", "\x1f", "\xed\xa0\x80",
                                                   "\xc1\xbf", "\xf5\x80\x80\x80", "\xe2\x82"};
          out += kFlaws[pick(static_cast<unsigned>(std::size(kFlaws)))];
        }
        break;
      default: {
        char c = static_cast<char>(' ' + pick(95));
        out += c == '"' || c == '\\' ? 'q' : c;
        break;
      }
    }
  }

  void array(std::string& out, unsigned levels) {
    out += '[';
    space(out);
    for (unsigned n = pick(5), k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      space(out);
      value(out, levels);
      space(out);
    }
    out += ']';
  }

  // Keys from a small set, so that they repeat; now and then enough of them to
  // be sorted in one go.
  void object(std::string& out, unsigned levels) {
    static constexpr const char* kKeys[] = {"\"a\"", "\"b\"", "\"\"", "\"\\u0061\"", "\"A\"",
                                            "\"\xc3\xa9\"", "\"ab\"", "\"a\\u0000\""};
    out += '{';
    space(out);
    const unsigned n = pick(6) == 0 ? 30 + pick(20) : pick(5);
    for (unsigned k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      space(out);
      if (pick(3) == 0) {
        string(out);
      } else if (n > 8) {
        out += str_cat("\"k", pick(40), "\"");
      } else {
        out += kKeys[pick(static_cast<unsigned>(std::size(kKeys)))];
      }
      space(out);
      out += ':';
      value(out, levels);
    }
    out += '}';
  }

  std::mt19937_64 rng_;
};

TEST(FastReader, AgreesWithTheExactReaderOnGeneratedTexts) {
  TextMaker maker(20240611);
  for (int round = 0; round < 3000; ++round) {
    const unsigned levels = maker.pick(7);
    const unsigned max_depth = maker.pick(3) == 0 ? maker.pick(5) : 127;
    const std::string text = maker.document(levels);
    SCOPED_TRACE(text);
    // Well-formed or not, the fast reader decides every text that keeps
    // integers within 64 bits and nesting within its parser's bound.
    std::optional<Value> fast = parse_fast(text, max_depth);
    Result<Value> exact = parse_exact(text, max_depth);
    ASSERT_EQ(fast.has_value(), exact.has_value()) << (exact ? "" : exact.error().message);
    if (fast) {
      ASSERT_PRED2(same_value, *fast, *exact);
    }
    for (int k = 0; k < 3; ++k) {
      const std::string damaged = maker.damaged(text);
      SCOPED_TRACE(damaged);
      expect_agreement(damaged, max_depth, Fast::Either);
      if (HasFailure()) return;
    }
  }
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
