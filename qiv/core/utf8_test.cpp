#include "qiv/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qiv::utf8 {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string replaced(int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += kFffd;
  return out;
}

struct Case {
  std::string_view bytes;
  bool valid;
  std::size_t prefix;  // valid_prefix_length
};

TEST(Utf8, ValidityAndValidPrefix) {
  const Case cases[] = {
      {""sv, true, 0},
      {"plain ascii text that is longer than eight bytes"sv, true, 48},
      {"\0"sv, true, 1},
      {"caf\xC3\xA9"sv, true, 5},
      {"\xE2\x82\xAC"sv, true, 3},                  // U+20AC
      {"\xF0\x9F\x98\x80"sv, true, 4},              // U+1F600
      {"\xF4\x8F\xBF\xBF"sv, true, 4},              // U+10FFFF
      {"\xED\x9F\xBF"sv, true, 3},                  // U+D7FF, just below the surrogates
      {"\xEE\x80\x80"sv, true, 3},                  // U+E000, just above them
      {"abc\xE2\x82"sv, false, 3},                  // cut inside a character
      {"abcdefghij\xF0\x9F\x98"sv, false, 10},      // cut after the ASCII fast path
      {"\xFF"sv, false, 0},
      {"a\x80"sv, false, 1},                        // lone continuation byte
      {"\xC0\xAF"sv, false, 0},                     // overlong '/'
      {"\xC1\xBF"sv, false, 0},                     // overlong
      {"\xE0\x9F\xBF"sv, false, 0},                 // overlong three-byte
      {"\xF0\x8F\xBF\xBF"sv, false, 0},             // overlong four-byte
      {"\xED\xA0\x80"sv, false, 0},                 // surrogate U+D800
      {"\xED\xBF\xBF"sv, false, 0},                 // surrogate U+DFFF
      {"\xF4\x90\x80\x80"sv, false, 0},             // above U+10FFFF
      {"\xF5\x80\x80\x80"sv, false, 0},
      {"ok\xC3\xA9\xC3"sv, false, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(valid_prefix_length(c.bytes), c.prefix) << ::testing::PrintToString(std::string(c.bytes));
  }
  // ASCII is skipped many bytes at a time: a fault at every place of those
  // steps, and past them.
  for (std::size_t at = 0; at < 160; ++at) {
    std::string text(160, 'a');
    text[at] = '\xFF';
    EXPECT_EQ(valid_prefix_length(text), at);
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Lossy {
    std::string_view bytes;
    std::string expected;
  };
  const Lossy cases[] = {
      {"valid \xC3\xA9 text"sv, "valid \xC3\xA9 text"},
      // The Unicode standard's worked example: F1 80 80 is one maximal
      // subpart, E1 80 another, C2 a third, then lone 80 and 80 BF.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
       "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d"},
      {"\xC0\xAF"sv, replaced(2)},          // C0 can never start a character
      {"\xE0\x80\x80"sv, replaced(3)},      // E0 80 cannot continue
      {"\xED\xA0\x80"sv, replaced(3)},      // encoded surrogate
      {"\xF4\x90\x80\x80"sv, replaced(4)},  // beyond U+10FFFF
      {"\xF0\x9F\x98"sv, replaced(1)},      // truncated at the end
      {"\xF0\x9F\x98x"sv, replaced(1) + "x"},
      {"\xE2\x82z\xE2\x82\xAC"sv, replaced(1) + "z\xE2\x82\xAC"},
      {"\xFF\xFE"sv, replaced(2)},
      {"abcdefgh\x80ijklmnop"sv, "abcdefgh" + replaced(1) + "ijklmnop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.bytes), c.expected) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_TRUE(is_valid(decode_lossy(c.bytes)));
  }
}

TEST(Utf8, CharCountCountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  // Longer texts, whose characters straddle every place in a run of eight
  // bytes, and the bytes after the last whole run.
  struct Case {
    std::string text;
    std::size_t chars;
  };
  std::string accents;
  for (int i = 0; i < 17; ++i) accents += "\xC3\xA9";
  const Case cases[] = {
      {std::string(23, 'x'), 23},
      {accents, 17},
      {"x" + accents, 18},
      // Past 255 runs of eight bytes, where the per-column counts are added up.
      {[] {
         std::string long_text;
         for (int i = 0; i < 700; ++i) long_text += "\xE2\x82\xAC";
         return long_text + "abc";
       }(),
       703},
      {"ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "c", 6},
      {"Stra\xC3\x9F" "e \xE2\x82\xAC 12 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E and more words", 30},
  };
  for (const Case& c : cases) EXPECT_EQ(char_count(c.text), c.chars) << c.text;
}

// The decoder every character loop uses: code points, where each character
// starts and how many bytes it takes; an invalid maximal subpart is one
// U+FFFD, exactly as the lossy decoding replaces it.
TEST(Utf8, DecodeGivesCodePointsOffsetsAndSizes) {
  const auto decoded = decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE1\x80z\xC0"sv);
  const std::vector<Char> want = {
      {U'a', 0, 1, true},     {U'\u00E9', 1, 2, true},  {U'\u20AC', 3, 3, true}, {U'\U0001F600', 6, 4, true},
      {U'\uFFFD', 10, 2, false}, {U'z', 12, 1, true}, {U'\uFFFD', 13, 1, false},
  };
  ASSERT_EQ(decoded.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i].cp, want[i].cp);
    EXPECT_EQ(decoded[i].offset, want[i].offset);
    EXPECT_EQ(decoded[i].size, want[i].size);
    EXPECT_EQ(decoded[i].valid, want[i].valid);
  }
  std::size_t visited = 0;
  for_each_char("abc"sv, [&](const Char&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2u);  // stopped when told
}

}  // namespace
}  // namespace qiv::utf8
