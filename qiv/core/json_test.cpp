/*
 * Checks the JSON reader, writer, comparison and describer against tables of exact texts. The
 * small helpers at the top turn a parse into one string, either the error text or the printed
 * value, so a table row is a plain string comparison. Printing is checked on its own from values
 * built in code, and later tests parse what was printed to see that text and value agree. The last
 * part runs a folder of sample files and then compares long texts with short ones. That part needs
 * the sample folder, which is found through an environment variable or the working directory.
 */
#include "qiv/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {
namespace {

using namespace std::string_view_literals;

// The error text, or a marker that the text parsed (so a table row that
// unexpectedly parses shows what it became).
std::string parse_outcome(std::string_view text, JsonParseOptions options = {}) {
  auto parsed = parse_json(text, options);
  // The prefix keeps a value from passing for an error text: no row of expected errors begins with
  // it.
  if (parsed) return "parsed: " + print_json(*parsed);
  return parsed.error().message;
}

// Parses a text that the test expects to be good. A refusal is recorded as a failure but does not
// end the test, and the caller goes on with a null value. The streamed error is evaluated only
// when the expectation fails, so error() is not called on a result that holds a value.
Json parse_ok(std::string_view text, JsonParseOptions options = {}) {
  auto parsed = parse_json(text, options);
  EXPECT_TRUE(parsed.has_value()) << text << " -> " << parsed.error().message;
  return parsed ? *parsed : Json();
}

// One row of input and expected text. The views point at string literals, which live as long as
// the program, and an input written with the sv suffix keeps its length, so it can hold a zero
// byte.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

TEST(JsonParse, ErrorTextsCarryLineAndColumn) {
  const TextCase cases[] = {
      // whole text
      {""sv, "EOF while parsing a value at line 1 column 0"},
      {"   "sv, "EOF while parsing a value at line 1 column 3"},
      {"1 2"sv, "trailing characters at line 1 column 3"},
      {"1\0"sv, "trailing characters at line 1 column 2"},
      {"[1]\r\n x"sv, "trailing characters at line 2 column 2"},
      {"\f1"sv, "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF[]"sv, "expected value at line 1 column 1"},
      // arrays
      {"["sv, "EOF while parsing a list at line 1 column 1"},
      {"[ "sv, "EOF while parsing a list at line 1 column 2"},
      {"[1"sv, "EOF while parsing a list at line 1 column 2"},
      {"[1,"sv, "EOF while parsing a value at line 1 column 3"},
      {"[1,]"sv, "trailing comma at line 1 column 4"},
      {"[\n1,\n]"sv, "trailing comma at line 3 column 1"},
      {"[1 2]"sv, "expected `,` or `]` at line 1 column 4"},
      {"[1}"sv, "expected `,` or `]` at line 1 column 3"},
      {"[,1]"sv, "expected value at line 1 column 2"},
      {"[]a"sv, "trailing characters at line 1 column 3"},
      // objects
      {"{"sv, "EOF while parsing an object at line 1 column 1"},
      {"{ "sv, "EOF while parsing an object at line 1 column 2"},
      {"{1"sv, "key must be a string at line 1 column 2"},
      {"{\"a\""sv, "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" "sv, "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1"sv, "expected `:` at line 1 column 6"},
      {"{\"a\":"sv, "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1"sv, "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1"sv, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,"sv, "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}"sv, "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}"sv, "key must be a string at line 1 column 8"},
      {"{}a"sv, "trailing characters at line 1 column 3"},
      // literals
      {"n"sv, "EOF while parsing a value at line 1 column 1"},
      {"nul"sv, "EOF while parsing a value at line 1 column 3"},
      {"nulx"sv, "expected ident at line 1 column 4"},
      {"truz"sv, "expected ident at line 1 column 4"},
      {"faz"sv, "expected ident at line 1 column 3"},
      {"nulla"sv, "trailing characters at line 1 column 5"},
      {"True"sv, "expected value at line 1 column 1"},
      // numbers
      {"+"sv, "expected value at line 1 column 1"},
      {".5"sv, "expected value at line 1 column 1"},
      {"-"sv, "EOF while parsing a value at line 1 column 1"},
      {"-a"sv, "invalid number at line 1 column 2"},
      {"00"sv, "invalid number at line 1 column 2"},
      {"-01"sv, "invalid number at line 1 column 3"},
      {"1."sv, "EOF while parsing a value at line 1 column 2"},
      {"1.a"sv, "invalid number at line 1 column 3"},
      {"1.e1"sv, "invalid number at line 1 column 3"},
      {"1e"sv, "EOF while parsing a value at line 1 column 2"},
      {"1e+"sv, "EOF while parsing a value at line 1 column 3"},
      {"1ea"sv, "invalid number at line 1 column 3"},
      {"1a"sv, "trailing characters at line 1 column 2"},
      {"0x10"sv, "trailing characters at line 1 column 2"},
      {"1e400"sv, "number out of range at line 1 column 5"},
      {"-1e400"sv, "number out of range at line 1 column 6"},
      {"[1.5e309]"sv, "number out of range at line 1 column 8"},
      {"100e777777777777777777777777777"sv, "number out of range at line 1 column 14"},
      {"-100e777777777777777777777777777"sv, "number out of range at line 1 column 15"},
      // strings
      {"\""sv, "EOF while parsing a string at line 1 column 1"},
      {"\"lol"sv, "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a"sv, "trailing characters at line 1 column 6"},
      {"\"\\"sv, "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\""sv, "invalid escape at line 1 column 3"},
      {"\"\\u12G4\""sv, "invalid escape at line 1 column 7"},
      {"\"\\u12\""sv, "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\""sv, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\""sv, "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\""sv, "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\""sv, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83C\\uFFFF\""sv, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800"sv, "EOF while parsing a string at line 1 column 7"},
      {"\"\n\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x1f\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\tb\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\""sv, "invalid unicode code point at line 1 column 3"},
      {"\"a\xed\xa0\x80\""sv, "invalid unicode code point at line 1 column 6"},
      {"{\"\xc3\":1}"sv, "invalid unicode code point at line 1 column 4"},
  };
  // The input is shown through PrintToString because many rows hold zero bytes, control characters
  // or broken UTF-8, which would garble the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.input), c.expected) << ::testing::PrintToString(std::string(c.input));
  }
}

// The same position must also stand in the fields, not just in the text. On the second line two
// spaces, the quoted key, the colon and a space fill columns 1 to 7, so the x that breaks the word
// "true" is at column 11.
TEST(JsonParse, ErrorCarriesLineAndColumnFields) {
  const auto parsed = parse_json("{\n  \"a\": trux}");
  ASSERT_FALSE(parsed.has_value());
  // The extra parentheses are needed: the preprocessor would otherwise split the braced list at
  // its commas and hand the macro too many arguments.
  EXPECT_EQ(parsed.error(), (JsonParseError{"expected ident at line 2 column 11", 2, 11}));
}

// Repeats the opening text, puts the inner text in the middle and repeats the closing text. One
// repeat may open more than one level: 63 times an array holding an object is 126 levels, and an
// inner empty array makes it 127.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t k = 0; k < depth; ++k) out += open;
  out += inner;
  for (std::size_t k = 0; k < depth; ++k) out += close;
  return out;
}

// Walks both sides of the default limit: 127 levels parse and the 128th is refused, whether the
// levels are arrays, objects or a mix of both.
TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse_json(nested(127, "[", "", "]")).has_value());
  EXPECT_TRUE(parse_json(nested(127, "{\"a\":", "1", "}")).has_value());
  EXPECT_TRUE(parse_json(nested(63, "[{\"a\":", "[]", "}]")).has_value());  // 127 levels, mixed

  // The error stands at the bracket that opens the level too many, here the 128th byte.
  EXPECT_EQ(parse_outcome(nested(128, "[", "", "]")), "recursion limit exceeded at line 1 column 128");
  // An opening with its key takes five bytes, so 127 of them fill 635 columns and the refused
  // brace is at column 636.
  EXPECT_EQ(parse_outcome(nested(128, "{\"a\":", "1", "}")), "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(parse_outcome(nested(128, "[", "1", "]")), "recursion limit exceeded at line 1 column 128");
  // Far deeper than any stack frame budget: refused without recursion.
  EXPECT_EQ(parse_outcome(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");

  // With a limit of 2 the count must go down again when a container closes: the array and the
  // object side by side inside the outer array are both at level 2 and are accepted. A third level
  // is refused at its opening byte, column 3 for the arrays and column 7 for the object after its
  // key.
  JsonParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json("[[1],{\"a\":1}]", shallow).has_value());
  EXPECT_EQ(parse_outcome("[[[]]]", shallow), "recursion limit exceeded at line 1 column 3");
  EXPECT_EQ(parse_outcome("[{\"a\":{}}]", shallow), "recursion limit exceeded at line 1 column 7");
}

// All four kinds of white space are tried before the value, after it and, as spaces, between the
// tokens. Printing the result shows that none of it is kept.
TEST(JsonParse, WhiteSpaceAroundTheValue) {
  EXPECT_EQ(print_json(parse_ok(" \t\r\n[ 1 , { \"a\" : 2 } ] \t\r\n")), "[1,{\"a\":2}]");
}

// Pins which number type a literal becomes, at the edges of the ranges. 2^64-1 is still unsigned
// and one more is a float; -2^63 is still signed and one less is a float. "-0" has to be a float,
// since an integer zero would lose the sign. 3e-324 rounds up to the smallest double because it is
// more than half of it, whereas 1e-400 falls to zero without an error.
TEST(JsonParse, NumberKinds) {
  struct NumberCase {
    std::string_view text;
    Json::value_t type;
    std::string_view printed;
  };
  using T = Json::value_t;
  const NumberCase cases[] = {
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"123456789012345678901234567890", T::number_float, "1.2345678901234568e29"},
      {"-0", T::number_float, "-0.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"1.0", T::number_float, "1.0"},
      {"1E+2", T::number_float, "100.0"},
      {"25e-1", T::number_float, "2.5"},
      {"0.1", T::number_float, "0.1"},
      {"0.30000000000000000000000000000000000001", T::number_float, "0.3"},
      {"9007199254740993.0", T::number_float, "9007199254740992.0"},  // ties to even
      {"2.2250738585072011e-308", T::number_float, "2.225073858507201e-308"},
      {"1.7976931348623157e308", T::number_float, "1.7976931348623157e308"},
      {"3e-324", T::number_float, "5e-324"},
      // Too small for a double: zero of the literal's sign, not an error.
      {"1e-400", T::number_float, "0.0"},
      {"-1e-400", T::number_float, "-0.0"},
      {"1e-99999999999", T::number_float, "0.0"},
      {"-5e-99999999999", T::number_float, "-0.0"},
      {"0e99999999999", T::number_float, "0.0"},
      {"0.000e400", T::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    const Json v = parse_ok(c.text);
    // The type is compared apart from the text, because a signed and an unsigned integer of the
    // same value print alike.
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(print_json(v), c.printed) << c.text;
  }
}

// Covers the range that wide_integers adds, from 2^64 to 2^128-1. One past the top is a float
// again, as are a negative number of that size and one written with a fraction, so the option
// changes nothing for them. 2^64-1 stays an ordinary unsigned number but can still be read through
// json_as_u128.
TEST(JsonParse, WideIntegersAreKeptExactlyWhenAsked) {
  struct WideCase {
    std::string_view text;
    std::optional<JsonU128> value;  // none: not a wide integer
    std::string_view printed;
  };
  // All 128 bits set, which is 2^128-1, the largest value that can be kept.
  const JsonU128 max = ~JsonU128{0};
  const WideCase cases[] = {
      {"18446744073709551615", JsonU128{~std::uint64_t{0}}, "18446744073709551615"},  // still number_unsigned
      {"18446744073709551616", JsonU128{1} << 64, "18446744073709551616"},
      {"340282366920938463463374607431768211455", max, "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", std::nullopt, "3.402823669209385e38"},
      {"-18446744073709551616", std::nullopt, "-1.8446744073709552e19"},
      {"18446744073709551616.0", std::nullopt, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text, {.wide_integers = true});
    // Has to be an ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json_as_u128(*v), c.value) << c.text;
    EXPECT_EQ(print_json(*v), c.printed) << c.text;
  }
  // A wide value made in code must be the same as one read from text, and it is described as an
  // integer with its full digits. The same digits read without the option give a float, which must
  // not compare equal.
  const Json wide = json_u128(JsonU128{1} << 64);
  EXPECT_EQ(describe_json(wide), "integer `18446744073709551616`");
  EXPECT_TRUE(json_equal(wide, *parse_json("18446744073709551616", {.wide_integers = true})));
  EXPECT_FALSE(json_equal(wide, parse_ok("18446744073709551616"))) << "the float is another value";
  EXPECT_EQ(json_u128(7), Json(7u)) << "a value that fits in 64 bits stays an ordinary number";
  EXPECT_EQ(json_as_u128(Json::binary({1, 2})), std::nullopt) << "other byte strings are no integers";
}

// The raw string literal hands the backslashes to the parser untouched, so it is the parser and
// not the C++ compiler that decodes them. The surrogate pair d83d de00 joins to one code point:
// 10000 plus 3D times 400 plus 200, all in hex, is 1F600, which takes four bytes in UTF-8.
TEST(JsonParse, StringEscapesDecode) {
  const Json v = parse_ok(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000", "raw é 😀"])");
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(v[1].get<std::string>(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Built by count, because a std::string made from the literal "\0" would stop at the zero byte
  // and be empty.
  EXPECT_EQ(v[2].get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(v[3].get<std::string>(), "raw \xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(JsonParse, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(print_json(parse_ok(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // The later object replaces the earlier one whole. If the two were merged, the key "a" would
  // still be there.
  EXPECT_EQ(print_json(parse_ok(R"({"x":{"a":1,"a":[2]},"x":{"b":null}})")), R"({"x":{"b":null}})");

  // Large enough to use the hashed lookup.
  std::string text = "{";
  std::string expected = "{";
  // Forty distinct keys come first. The expected text already carries the final values at the
  // first positions: k5 is "x" in sixth place and k39 is "y" at the end, where the closing brace
  // follows in place of a comma.
  for (int k = 0; k < 40; ++k) {
    const std::string entry = "\"k" + std::to_string(k) + "\":";
    text += entry + std::to_string(k) + ",";
    expected += entry + (k == 5 ? "\"x\"" : k == 39 ? "\"y\"" : std::to_string(k)) + (k == 39 ? "}" : ",");
  }
  // The loop leaves a comma at the end of the text, so the two repeated keys can follow directly
  // and close the object.
  text += R"("k5":"x","k39":"y"})";
  EXPECT_EQ(print_json(parse_ok(text)), expected);
}

// The option has to reach inner objects too: "c" is doubled one level down and both entries must
// survive.
TEST(JsonParse, KeepDuplicateKeysKeepsEveryEntryInTextOrder) {
  JsonParseOptions keep;
  keep.keep_duplicate_keys = true;
  const Json v = parse_ok(R"({"a":1,"b":{"c":1,"c":2},"a":3})", keep);
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  // The keys are gathered by walking the entries, which shows both "a" entries and their places; a
  // lookup by key could return just one of them.
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(print_json(v), R"({"a":1,"b":{"c":1,"c":2},"a":3})");
}

// Pins what is left alone as well as what is escaped: the slash, the byte 7F and valid UTF-8 go
// out unchanged. E2 82 is a proper start of a three-byte character, so the two bytes become one
// replacement. ED may not be followed by A0, so the bytes ED A0 80 are three separate errors and
// give three replacements.
TEST(JsonPrint, StringEscaping) {
  const TextCase cases[] = {
      {"a\tb"sv, R"("a\tb")"},
      {"\xC3\xA9"sv, "\"\xC3\xA9\""},
      {"\x1f"sv, R"("\u001f")"},
      {"\x01\x0b"sv, R"("\u0001\u000b")"},
      {"\0"sv, R"("\u0000")"},
      {"/"sv, R"("/")"},
      {"\x7f"sv, "\"\x7f\""},
      {"\"\\"sv, R"("\"\\")"},
      {"\b\f\n\r"sv, R"("\b\f\n\r")"},
      {"\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 is written as U+FFFD, one per maximal subpart.
      {"\xff"sv, "\"\xEF\xBF\xBD\""},
      {"a\xE2\x82z\n"sv, "\"a\xEF\xBF\xBDz\\n\""},
      {"\xED\xA0\x80"sv, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_json(Json(std::string(c.input))), c.expected) << ::testing::PrintToString(std::string(c.input));
  }
  // Object keys go through the same escaping and replacing as string values.
  Json object = Json::object();
  object["\xff\t"] = 1;
  EXPECT_EQ(print_json(object), "{\"\xEF\xBF\xBD\\t\":1}");
}

// The rows around the borders fix where the form changes: 1e15 is written out and 1e16 takes an
// exponent, while 0.00001 is written out and 0.000001 becomes 1e-6. The digits are the fewest that
// read back to the same double, so 0.1 stays short but the sum of 0.1 and 0.2 needs all seventeen
// digits.
TEST(JsonPrint, FloatRule) {
  struct FloatCase {
    double value;
    std::string_view expected;
  };
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {12.34, "12.34"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {1.5e16, "1.5e16"},
      {1.234e33, "1.234e33"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e100, "-1e100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_json(Json(c.value)), c.expected) << c.expected;
    std::string direct;
    append_json_float(direct, c.value);
    EXPECT_EQ(direct, c.expected);
    // What the rule writes parses back to the same bits.
    const Json back = parse_ok(c.expected);
    ASSERT_TRUE(back.is_number_float()) << c.expected;
    // The sign is compared on its own, because 0.0 and -0.0 are equal as doubles and the next
    // check would not tell them apart.
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value));
    EXPECT_EQ(back.get<double>(), c.value);
  }
}

// Takes the extremes of both 64-bit ranges through the writer, beside a small signed number, which
// prints without any mark of its kind. The members must come out in the order they were set, and
// empty containers inside a list stay empty.
TEST(JsonPrint, ScalarsAndContainers) {
  Json v = Json::object();
  v["u"] = std::numeric_limits<std::uint64_t>::max();
  v["i"] = std::numeric_limits<std::int64_t>::min();
  v["signed"] = 5;
  v["b"] = false;
  v["n"] = nullptr;
  v["list"] = Json::array({1, "two", Json::array(), Json::object()});
  EXPECT_EQ(print_json(v),
            R"({"u":18446744073709551615,"i":-9223372036854775808,"signed":5,"b":false,"n":null,)"
            R"("list":[1,"two",[],{}]})");

  // The append functions add behind what the string already holds and must leave that part as it
  // was.
  std::string appended = "prefix ";
  append_json(appended, Json::array({true}));
  EXPECT_EQ(appended, "prefix [true]");

  std::string quoted;
  append_json_string(quoted, "say \"hi\"");
  EXPECT_EQ(quoted, R"("say \"hi\"")");
}

// Such values can only be built in code, since the parser never yields NaN or an infinity. Writing
// null in their place keeps the surrounding array valid JSON with its five places.
TEST(JsonPrint, ValuesThatHaveNoTextFormPrintAsNull) {
  const Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), Json::binary({1, 2}),
                              Json(Json::value_t::discarded)});
  EXPECT_EQ(print_json(v), "[null,null,null,null,null]");
}

// The texts are already in the writer's own compact form, so reading and printing must give back
// the same bytes. A text with white space or another spelling of a number, such as 1E+2, would not
// belong here.
TEST(JsonPrint, RoundTripsParsedText) {
  const std::string_view texts[] = {
      R"({"a":[1,-2,3.5,"x\n",true,false,null],"b":{},"c":[],"d":{"e":[[]]}})",
      "-0.0",
      "1e-7",
      "1.5e300",
      "18446744073709551615",
      "-9223372036854775808",
      R"("\u0000é😀\\")",
      R"(["",{"":""}])",
  };
  for (const auto text : texts) EXPECT_EQ(print_json(parse_ok(text)), text);
}

// Empty containers stay on the line of their key, and no comma follows a last entry. The final
// line break is there for a lone scalar and a lone empty array as well.
TEST(JsonPrint, PrettyLayout) {
  const Json v = parse_ok(R"({"a":[1,{"b":null}],"c":{},"d":[],"e":"x\t"})");
  EXPECT_EQ(print_json_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\\t\"\n"
            "}\n");
  EXPECT_EQ(print_json_pretty(Json(1.0)), "1.0\n");
  EXPECT_EQ(print_json_pretty(Json::array()), "[]\n");
}

TEST(JsonEqual, Cases) {
  struct EqualCase {
    Json a;
    Json b;
    bool equal;
  };
  // Three objects of twelve keys. The first lists k0 to k11, the second lists the same entries
  // backwards, and the third is the second with one value changed: at k equal to 3 the key is k8
  // and its value 0 in place of 8. The first two must be equal and the third must differ.
  std::string big_a = "{";
  std::string big_b = "{";
  std::string big_c = "{";
  for (int k = 0; k < 12; ++k) {
    // The inner parentheses make a std::string first; without them two character pointers would be
    // added, which does not compile.
    big_a += (k ? "," : "") + ("\"k" + std::to_string(k) + "\":") + std::to_string(k);
    big_b += (k ? "," : "") + ("\"k" + std::to_string(11 - k) + "\":") + std::to_string(11 - k);
    big_c += (k ? "," : "") + ("\"k" + std::to_string(11 - k) + "\":") + std::to_string(k == 3 ? 0 : 11 - k);
  }
  big_a += "}";
  big_b += "}";
  big_c += "}";
  // The row with -1 and the largest unsigned value guards the comparison across signs: both have
  // the same 64 bits, so a plain cast would call them equal. Key order may differ at any depth,
  // but array order counts, and a 3 for a 3.0 deep inside makes the whole unequal.
  const EqualCase cases[] = {
      {parse_ok("1"), Json(1), true},  // unsigned and signed holding the same value
      {parse_ok("-1"), Json(-1), true},
      {parse_ok("1"), parse_ok("1.0"), false},
      {Json(1), Json(1.0), false},
      {Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max()), false},
      {parse_ok("1.5"), Json(1.5), true},
      {parse_ok("\"1\""), Json(1), false},
      {Json(nullptr), Json(nullptr), true},
      {Json(true), Json(false), false},
      {Json::array(), Json::object(), false},
      {parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"b":2,"a":1})"), true},
      {parse_ok(R"({"a":1})"), parse_ok(R"({"a":1,"b":2})"), false},
      {parse_ok(R"({"a":1,"b":2})"), parse_ok(R"({"a":1,"c":2})"), false},
      {parse_ok("[1,2]"), parse_ok("[2,1]"), false},
      {parse_ok("[1,2]"), parse_ok("[1,2,3]"), false},
      {parse_ok(R"({"x":[1,{"y":2,"z":[3.0]}]})"), parse_ok(R"({"x":[1,{"z":[3.0],"y":2}]})"), true},
      {parse_ok(R"({"x":[1,{"y":2,"z":[3.0]}]})"), parse_ok(R"({"x":[1,{"z":[3],"y":2}]})"), false},
      {parse_ok(big_a), parse_ok(big_b), true},
      {parse_ok(big_a), parse_ok(big_c), false},
  };
  // Both directions are tried because a comparison that merely looked up the left side's keys on
  // the right would find an object equal to a larger one that contains it.
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << print_json(c.a) << " vs " << print_json(c.b);
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << print_json(c.b) << " vs " << print_json(c.a);
  }
}

// Floats follow another rule here than in printed JSON: they are written out without an exponent,
// so 1e20 shows all its zeros and 1.5e-7 becomes 0.00000015. Signed and unsigned integers read
// alike.
TEST(JsonDescribe, FoundValueTexts) {
  struct DescribeCase {
    Json value;
    std::string_view expected;
  };
  const DescribeCase cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {parse_ok("5"), "integer `5`"},
      {Json(5), "integer `5`"},
      {parse_ok("-1"), "integer `-1`"},
      {parse_ok("4294967296"), "integer `4294967296`"},
      {Json(1.5), "floating point `1.5`"},
      {parse_ok("1.0"), "floating point `1.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(1e20), "floating point `100000000000000000000.0`"},
      {Json(1.5e-7), "floating point `0.00000015`"},
      {Json("text"), "string \"text\""},
      {Json(""), "string \"\""},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json(c.value), c.expected);
}

// A value built in code is not held to the parser's depth limit; printing
// it must neither recurse off the end of the stack nor lose any of it.
TEST(JsonPrint, NestingFarPastTheParserLimitPrintsWhole) {
  constexpr std::size_t kDepth = 1'000'000;
  // The innermost value is not empty, so a writer that gave up part of the way down would show in
  // the text.
  Json value = Json::object({{"k", 1}});
  // Each round puts the value so far into a new array. It is moved and not copied: a copy would
  // walk the whole nest again in each of the million rounds.
  for (std::size_t i = 0; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  const std::string compact = print_json(value);
  EXPECT_EQ(compact, std::string(kDepth, '[') + "{\"k\":1}" + std::string(kDepth, ']'));

  // The indented form is checked on a small nest, with an empty object and an empty array at
  // different depths.
  Json shallow = Json::object({{"a", Json::array({1, Json::object()})}, {"b", Json::array()}});
  shallow = Json::array({std::move(shallow)});
  EXPECT_EQ(print_json_pretty(shallow), "[\n  {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": []\n  }\n]\n");
}

// Strings are scanned several bytes at a time; a byte that needs escaping or
// replacing is found wherever it falls: in a short text, on either side of a
// word boundary, in the overlapping last word.
TEST(JsonPrint, EscapesAtEveryPositionOfLongerStrings) {
  struct Special {
    std::string_view raw;
    std::string_view written;
  };
  const Special specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},
      {"\n", "\\n"},            {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"}, {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  // Past 64 bytes, so that a special stands in each word of a 32-byte step
  // and in the tail after the last whole step.
  for (const auto& special : specials) {
    // The special stands at position "at" among single-byte letters, length - 1 of them in all.
    // With "at" at its last value nothing follows, so the cut-off E2 82 is also tried at the very
    // end of a text. The eight specials give 21,024 texts.
    for (std::size_t length = 1; length <= 72; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::string before(at, 'x');
        const std::string after(length - at - 1, 'y');
        const std::string text = before + std::string(special.raw) + after;
        EXPECT_EQ(print_json(Json(text)), "\"" + before + std::string(special.written) + after + "\"")
            << ::testing::PrintToString(text);
      }
    }
  }
  // Text found valid from its first byte past ASCII still has its later
  // escapes written, and a bad byte after a good one is still replaced.
  EXPECT_EQ(print_json(Json("abcdefgh\xC3\xA9ijklmnop\"qrstuvw\tz")),
            "\"abcdefgh\xC3\xA9ijklmnop\\\"qrstuvw\\tz\"");
  EXPECT_EQ(print_json(Json("abcdefgh\xC3\xA9ijklmnopq\xFFrstuvwxyz")),
            "\"abcdefgh\xC3\xA9ijklmnopq\xEF\xBF\xBDrstuvwxyz\"");
}

// A long text with nothing to escape (Base64 parts, page bundles) comes out
// as it went in, and one escape at its start, in its middle or at its end is
// written there and nowhere else.
TEST(JsonPrint, LongStringsWithFewEscapes) {
  std::string plain;
  constexpr std::string_view kBase64Letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  // 7 and 65 share no factor, so stepping by 7 passes through all 65 letters before it repeats.
  // The length of 100,003 is three more than a multiple of 32, which leaves an uneven tail after
  // the last whole step.
  for (std::size_t i = 0; plain.size() < 100'003; ++i) plain += kBase64Letters[(i * 7) % kBase64Letters.size()];
  std::string accented;
  while (accented.size() < 4'001) accented += "\xC3\xA9";
  for (const std::string& text : {plain, accented}) {
    EXPECT_EQ(print_json(Json(text)), "\"" + text + "\"");
    // The division comes before the mask, so this is half the size rounded down to an even number.
    // The accented text is 4,002 bytes long: half is 2,001 and the mask makes it 2,000, a border
    // between two letters.
    const std::size_t middle = text.size() / 2 & ~std::size_t{1};  // not inside a two-byte letter
    const struct {
      std::size_t at;
      std::string_view raw;
      std::string_view written;
    } cases[] = {
        {0, "\"", "\\\""}, {middle, "\n", "\\n"}, {text.size(), "\\", "\\\\"}, {middle, "\x02", "\\u0002"},
        {middle, "\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
      std::string with = text;
      // The raw form goes into the input and the written form into the expected text at the same
      // offset, so the rest of the output has to match byte for byte.
      with.insert(c.at, c.raw);
      std::string expected = text;
      expected.insert(c.at, c.written);
      EXPECT_EQ(print_json(Json(with)), "\"" + expected + "\"")
          << c.at << " " << ::testing::PrintToString(std::string(c.raw));
    }
  }
}

// Finds the folder of sample files. A set and non-empty QIV_SOURCE_DIR is taken as the root;
// otherwise the path is relative, and the test has to run from the source root.
std::filesystem::path suite_dir() {
  const std::filesystem::path relative = "qiv/core/testdata/JSONTestSuite/test_parsing";
  if (const char* root = std::getenv("QIV_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / relative;
  }
  return relative;
}

// Opened as binary, so that line ends and odd bytes arrive as they are stored; the stream buffer
// iterators skip no white space. A file that cannot be opened reads as an empty string, not as an
// error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuite, AcceptsEveryYesAndRefusesEveryNo) {
  const std::filesystem::path dir = suite_dir();
  // Stops the test here, since the directory iterator would throw on a missing folder.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "missing test suite folder " << dir;
  // These two flags keep an empty or wrongly filled folder from passing with nothing checked.
  bool saw_yes = false;
  bool saw_no = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const auto parsed = parse_json(text);
    if (name.starts_with("y_")) {
      saw_yes = true;
      EXPECT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message;
    } else if (name.starts_with("n_")) {
      saw_no = true;
      EXPECT_FALSE(parsed.has_value()) << name << " parsed as " << print_json(*parsed);
      if (!parsed) {
        // Looks only for the position part, as the wording of an error differs from file to file.
        EXPECT_NE(parsed.error().message.find(" at line "), std::string::npos) << name;
      }
    }
    // Whatever parses (including the implementation-defined i_ cases) prints
    // to text that parses back to an equal value.
    if (parsed) {
      // Compared as values and not as texts, since a file may hold white space or number spellings
      // that the writer does not reproduce.
      const auto again = parse_json(print_json(*parsed));
      ASSERT_TRUE(again.has_value()) << name << ": " << again.error().message;
      EXPECT_TRUE(json_equal(*again, *parsed)) << name;
    }
  }
  EXPECT_TRUE(saw_yes && saw_no) << "no y_/n_ cases found in " << dir;
}


// Values with the kind of every number spelt out: print_json writes an
// unsigned 5 and a signed 5 alike.
std::string with_kinds(const Json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (const auto& item : value) out += with_kinds(item) + ",";
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    // The key is printed as a JSON literal, so that a quote or colon inside it cannot be mistaken
    // for the structure around it.
    for (const auto& [key, item] : value.items()) out += print_json(Json(key)) + ":" + with_kinds(item) + ",";
    return out + "}";
  }
  // The library's type name is "number" for all three number kinds, so the unsigned kind is added
  // by hand and the printed text shows the float: 5 gives "number unsigned 5" when unsigned,
  // "number 5" when signed and "number 5.0" when a float.
  return std::string(value.type_name()) + (value.is_number_unsigned() ? " unsigned " : " ") + print_json(value);
}

// The answer to a text as it would be to the same text `lines` lines further
// down: the value, or the error with its line number moved.
std::string outcome_moved_down(std::string_view text, const JsonParseOptions& options, std::size_t lines) {
  const auto parsed = parse_json(text, options);
  if (parsed) return "parsed: " + with_kinds(*parsed);
  const auto& e = parsed.error();
  const std::size_t at = e.message.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << e.message;
  return e.message.substr(0, at) + " at line " + std::to_string(e.line + lines) + " column " +
         std::to_string(e.column);
}

// Long texts are read through a faster path than short ones. It must answer
// as the short path does: the same values of the same kinds in the same key
// order, and the same refusals with the same texts. Line breaks in front make
// a short text long without changing what it says, only its line numbers.
TEST(JsonParse, LongTextsAreReadAsShortOnesAre) {
  std::vector<std::string> texts = {
      "-0", "[-0]", "{\"a\":-0}", "[-0 ,1]", "-0.0", "-0e1", "[-0.5]", "[\"-0\",\"a-0\"]", "[-01]", "-",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "340282366920938463463374607431768211455", "340282366920938463463374607431768211456",
      "[9223372036854775807,9223372036854775808,0,1,-1]", "[1e400]", "-1e400", "1e-400", "-1e-400",
      "100e777777777777777777777777777", "-5e-99999999999", "0e99999999999", "0.000e400", "3e-324",
      "2.2250738585072011e-308", "9007199254740993.0", "0.30000000000000000000000000000000000001",
      "[1.0,1E+2,25e-1,0.1]", "\xEF\xBB\xBF[]", "1\0", "[1]\0", "[1,]", "{\"a\":1,}", "[1 2]", "nul", "[tru]",
      "\"\\uDC00\"", "\"\\uD800\"", "\"\\uD800\\u0041\"", "\"\\uD83D\\uDE00\"", "\"\xed\xa0\x80\"",
      "\"\xc3\"", "\"\xc3\xa9\"", "\"\x1f\"", "\"a\tb\"", "\"\\u0000\"", "\"\\x\"",
      "{\"a\":1,\"b\":2,\"a\":3}", "{\"x\":{\"a\":1,\"a\":[2]},\"x\":{\"b\":null}}",
      nested(127, "[", "", "]"), nested(128, "[", "", "]"), nested(127, "{\"a\":", "1", "}"),
      nested(128, "{\"a\":", "1", "}"), nested(63, "[{\"a\":", "[]", "}]"), "[[1],{\"a\":1}]", "[[[]]]",
      "[1] [2]", "[1],[2]", "{} {}", "{\"a\":1}}", "[]]", "[1]]", "[1] x", "{\"a\":1},",
      // Keys and strings around white space and escapes.
      "{ \"a\" : \"x\" , \"b\\\"c\"\t:\n\"y\\\"\" }", "{\"\":1,\"\":\"\"}", "[\"\" , \"\\\\\" ,\"\\/\"]",
      "{\"a\\nb\":1,\"a\\u000ab\":2}", "{\"k\":[{\"k\":1,\"j\":{\"k\":2}},{\"k\":3,\"k\":4}],\"k\":5}",
      // "-0" as a number, beside floats of zero and inside strings, at every
      // place a number starts and where none does.
      "[1,-0]", "[-0\t]", "{\"-0\":-0}", "[\"a -0\",\"b\t-0\",-1]", "[\"t-0\",\"x:-0y\",\"-0\"]",
      "[-0.0,-0e0,-0E1,-0e-0,0,-1]", "{\"a\":[0,{\"b\":-0.0}],\"c\":\"-0\"}",
      // Keys of the same length and first byte told apart.
      "{\"ab\":1,\"ac\":2,\"ab\":3,\"a\":4,\"b\":5,\"\":6,\"ac\":7}",
      // Nesting past what the faster path walks, under a limit that allows it.
      nested(300, "[", "", "]"), nested(300, "{\"a\":", "1", "}"),
  };
  // Each again inside an array, alone and among others: a value that stands
  // alone above is read there as one of many.
  const std::size_t alone = texts.size();
  // The count is taken before the loop because the loop itself makes the list longer. "-0" gains
  // two forms, one alone in an array and one between a 0 and an object. Wrapping also adds a
  // level, so a nest of exactly 127 turns into one that the default limit refuses.
  for (std::size_t k = 0; k < alone; ++k) {
    texts.push_back("[" + texts[k] + "]");
    texts.push_back("[0," + texts[k] + ",{\"b\":-0}]");
  }
  // This string is left open, ending in a comma, so that different endings can be put behind it.
  // Its keys k5 and k39 are then given again, which must replace the first values in place.
  std::string many_keys = "{";
  for (int k = 0; k < 40; ++k) many_keys += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  texts.push_back(many_keys + "\"k5\":\"x\",\"k39\":\"y\"}");
  // The same inside an object whose own keys come before and after it.
  texts.push_back("{\"k5\":0,\"in\":" + many_keys + "\"k5\":\"x\",\"k39\":\"y\"},\"k5\":[" + many_keys +
                  "\"k0\":1}]}");
  for (const auto& entry : std::filesystem::directory_iterator(suite_dir())) texts.push_back(read_file(entry.path()));

  // Five thousand line feeds put 5,000 bytes in front of even the shortest text and add exactly
  // that many to the line number of an error.
  constexpr std::size_t kLines = 5000;
  const std::string lead(kLines, '\n');
  // The limit of 2 refuses many of the nested texts early, and the limit of 400 lets the nests of
  // 300 through, also when they are wrapped in an array.
  const JsonParseOptions option_sets[] = {
      {}, {.keep_duplicate_keys = true}, {.wide_integers = true}, {.max_depth = 2}, {.max_depth = 400}};
  for (const auto& options : option_sets) {
    for (const auto& text : texts) {
      // The left side parses the text with its line breaks and moves nothing; the right side
      // parses the bare text and adds the lines by arithmetic. Values are compared with the kind
      // of each number spelt out, so an unsigned 5 against a signed 5 counts as a difference.
      EXPECT_EQ(outcome_moved_down(lead + text, options, 0), outcome_moved_down(text, options, kLines))
          << ::testing::PrintToString(text.substr(0, 80)) << " keep " << options.keep_duplicate_keys << " wide "
          << options.wide_integers << " depth " << options.max_depth;
    }
  }
}

// A long document of records as the store holds them reads back to the very
// text it was printed as: every key in its place, every number of its kind.
TEST(JsonParse, LongDocumentReadsBackToItsText) {
  Json records = Json::array();
  for (std::uint64_t i = 0; i < 2000; ++i) {
    // The members cover the different kinds of value: a string with escapes and an accent,
    // unsigned and signed integers, fractions, whole floats, booleans, null and a nested list. The
    // index is cast to a signed type before the minus, as negating the unsigned value would wrap
    // round to a huge number.
    records.push_back(Json::object({{"id", "t-" + std::to_string(i)},
                                    {"title", "A task \u00e9crit with \"quotes\"\nand a break " + std::to_string(i)},
                                    {"attempts", i % 7},
                                    {"delta", -static_cast<std::int64_t>(i)},
                                    {"score", static_cast<double>(i) / 3.0},
                                    {"whole", static_cast<double>(i)},
                                    {"done", i % 2 == 0},
                                    {"none", nullptr},
                                    {"tags", Json::array({"alpha", i, Json::object()})}}));
  }
  const std::string text = print_json(records);
  // Makes sure the document really is long; if the records were cut down, the test would stop here
  // and not pass on a small text.
  ASSERT_GT(text.size(), 100'000u);
  const Json back = parse_ok(text);
  EXPECT_EQ(print_json(back), text);
  // Record 7 read from the middle of the long text must have the same kinds as when its own short
  // text is read alone.
  EXPECT_EQ(with_kinds(back[7]), with_kinds(parse_ok(print_json(records[7]))));
  // The library's is_number_integer is also true for unsigned numbers, so the second check is
  // needed to show that the delta of -7 was kept as signed.
  EXPECT_TRUE(back[7]["delta"].is_number_integer() && !back[7]["delta"].is_number_unsigned());
  EXPECT_TRUE(back[7]["attempts"].is_number_unsigned());
}

}  // namespace
}  // namespace qiv
