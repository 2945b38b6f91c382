/*
 * Checks the folding of A to Z with two tables, one for lowering whole texts and one for comparing
 * pairs in both argument orders. Texts with a zero byte carry the sv suffix, since a plain literal
 * would end at that byte.
 */
#include "qiv/core/ascii_case.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv {
namespace {

using namespace std::string_view_literals;

// '@' and '[' stand just before 'A' and after 'Z'; '`' and '{' beside 'a'
// and 'z'; the bytes of a UTF-8 capital are no ASCII letters.
TEST(AsciiCase, LowersTheLettersAToZAndNoOtherByte) {
  struct Case {
    std::string_view text;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"@AZ[`az{", "@az[`az{"},
      {"ÄÖ Straße É", "ÄÖ straße É"},
      {"\xC3\x84Q", "\xC3\x84q"},
      {"a\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lowered(c.text), c.lowered) << c.text;
    EXPECT_TRUE(ascii_iequals(c.text, c.lowered)) << c.text;
  }
}

// "@" and "`", "[" and "{", and the last UTF-8 bytes of "Ä" and "ä" differ by 0x20, just as "A"
// and "a" do, so a comparison that merely ignored that bit would fail here.
TEST(AsciiCase, EqualsIgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hos", false},
      {"hos", "host", false},
      {"@", "`", false},
      {"[", "{", false},
      {"Ä", "ä", false},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "A\0C"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(ascii_iequals("Sec-WebSocket-Key", "sec-websocket-key"));
}

}  // namespace
}  // namespace qiv
