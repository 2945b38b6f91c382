/*
 * Checks the lenient readers of Params against values of the right type, the wrong type and none
 * at all, and typed against its refusals. Each test keeps its Json in a named variable, because
 * Params holds only a reference to it.
 */
#include "qiv/ui/host/params.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"

namespace qiv::ui {
namespace {

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
Json parse(std::string_view text) { return *parse_json(text); }

TEST(Params, CountIsANonNegativeJsonIntegerAndNothingElse) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is 2^64-1, the largest count, and must not pass through a signed type.
  // 3.0 is refused although its value is whole, because it parses as a float.
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"18446744073709551615", UINT64_MAX},
                        Case{"-1", std::nullopt}, Case{"2.5", std::nullopt}, Case{"3.0", std::nullopt},
                        Case{"\"3\"", std::nullopt}, Case{"null", std::nullopt}, Case{"true", std::nullopt},
                        Case{"[3]", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    const Json params = parse(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(Params(params).count("n"), c.want);
  }
  // Integers built in code are signed; a non-negative one counts too.
  const Json built = Json{{"n", 7}, {"m", -7}};
  EXPECT_EQ(Params(built).count("n"), 7u);
  EXPECT_EQ(Params(built).count("m"), std::nullopt);
}

TEST(Params, ParamsThatAreNotAnObjectReadAsAbsentEverywhere) {
  // The last array holds "text" as an element, and "0" is asked for below: neither an element's
  // value nor its position may pass for a key.
  for (const char* text : {"[]", "null", "5", "\"text\"", "[\"text\", 3]"}) {
    SCOPED_TRACE(text);
    const Json params = parse(text);
    const Params p(params);
    EXPECT_EQ(p.text("text"), "");
    EXPECT_EQ(p.count("0"), std::nullopt);
    EXPECT_TRUE(p.flag("ask", true));
    EXPECT_FALSE(p.flag("all"));
    EXPECT_TRUE(p.value("x").is_null());
    EXPECT_EQ(p.terminal_size("cols", 80), 80);
  }
}

TEST(Params, TextFlagValueAndTerminalSize) {
  // c0, c1 and c9 lie outside the terminal range, cw lies inside it, and cs is a number written as
  // a string.
  const Json params = parse(
      R"({"s":" a b ","n":4,"b":false,"t":true,"o":{"x":1},"c0":0,"c1":1,"c9":5000,"cs":"40","cw":40})");
  const Params p(params);
  EXPECT_EQ(p.text("s"), " a b ");
  EXPECT_EQ(p.trimmed_text("s"), "a b");
  EXPECT_EQ(p.text("n"), "");
  EXPECT_EQ(p.text("missing"), "");
  EXPECT_FALSE(p.flag("b", true));
  EXPECT_TRUE(p.flag("t"));
  EXPECT_TRUE(p.flag("s", true));  // a text is not a flag
  EXPECT_FALSE(p.flag("s"));
  EXPECT_EQ(print_json(p.value("o")), R"({"x":1})");
  // A count of 0 is present, so it is raised to 2 rather than replaced by the fallback; the string
  // in cs below is no count and does get the fallback.
  EXPECT_EQ(p.terminal_size("c0", 80), 2);
  EXPECT_EQ(p.terminal_size("c1", 80), 2);
  EXPECT_EQ(p.terminal_size("c9", 80), 1000);
  EXPECT_EQ(p.terminal_size("cs", 24), 24);
  EXPECT_EQ(p.terminal_size("cw", 24), 40);
}

TEST(Params, TypedValueGivesTheReadersOwnError) {
  const Json params = parse(R"({"good":"plan","bad":"fast"})");
  const Params p(params);
  EXPECT_EQ(p.typed<ExecutionMode>("good"), ExecutionMode::plan);
  const auto bad = p.typed<ExecutionMode>("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, UiErrorKind::Refused);
  EXPECT_NE(bad.error().message.find("unknown variant `fast`"), std::string::npos) << bad.error();
  const auto missing = p.typed<ExecutionMode>("missing");
  ASSERT_FALSE(missing);
  // A missing key reaches the record reader as JSON null, so its message speaks of null, not of an
  // absent key.
  EXPECT_NE(missing.error().message.find("null"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace qiv::ui
