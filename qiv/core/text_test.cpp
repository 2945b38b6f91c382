/*
 * Checks the text helpers: clipping, trimming, splitting, joining, lower casing, escaping, decimal
 * numbers and path segments. Nearly all tests are a table of inputs with their exact results and
 * one loop, which prints the input of a failing row; a new edge case is usually one more row.
 * Lengths are in characters, meaning code points, unless a row names another unit, so an emoji of
 * four bytes counts one. The clipping tests differ mainly in whether the mark counts towards the
 * limit and in what is tidied before the cut.
 */
#include "qiv/core/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// One row for the clipping tests: `max` is in characters and `expected` is the whole result, with
// the mark where the function adds one.
struct ClipCase {
  std::string text;
  std::size_t max;
  std::string expected;
};

// The limit covers only the characters kept and the mark comes on top: "hello!" at 5 gives five
// letters and the ellipsis, six characters in all. A text of exactly `max` characters stays
// unmarked. At 0 a text that had something to lose becomes the mark alone, while an empty one
// stays empty.
TEST(TextClip, KeepsMaxCharactersThenMarks) {
  const std::vector<ClipCase> cases = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"h\u00e9llo w\u00f6rld", 4, "h\u00e9ll\u2026"},
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600\u2026"},
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

// Here the mark takes one of the `max` places: "hello!" at 5 keeps four letters and the ellipsis.
// The limit 0 is the exception, since "ab" still gives the mark, one character more than asked
// for, so that a cut text never looks empty.
TEST(TextClip, TotalIncludesTheMark) {
  const std::vector<ClipCase> cases = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hell\u2026"},
      {"", 0, ""},
      {"ab", 0, "\u2026"},
      {"ab", 1, "\u2026"},
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_chars_total(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
}

// The mark's own length plays no part in the limit: "abcdef" at 3 keeps three letters and adds
// three dots.
TEST(TextClip, AnotherMarkStandsWhereTheEllipsisWould) {
  EXPECT_EQ(clip_chars("abcdef", 3, "..."), "abc...");
  EXPECT_EQ(clip_chars("abc", 3, "..."), "abc");
  // The text has 301 characters but 303 bytes. At 300 the first é stays and the second gives way
  // to the mark; a cut at byte 300 would split the first é in two.
  EXPECT_EQ(clip_chars(std::string(299, 'x') + "\u00e9\u00e9", 300, "..."), std::string(299, 'x') + "\u00e9...");
}

TEST(TextClip, FirstAndLastCharactersAddNothing) {
  // `max` is counted in `unit`, so the same text and limit can give different results: "héllo" at
  // 2 is "hé" by characters but "h" by bytes.
  struct Case {
    std::string text;
    std::size_t max;
    TextUnit unit;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"h\u00e9llo", 2, TextUnit::chars, "h\u00e9"},
      {"h\u00e9llo", 9, TextUnit::chars, "h\u00e9llo"},
      {"abc", 0, TextUnit::chars, ""},
      // By bytes a character is never cut: the two bytes of "é" go together.
      {"h\u00e9llo", 2, TextUnit::bytes, "h"},
      {"h\u00e9llo", 3, TextUnit::bytes, "h\u00e9"},
      {"\U0001F600", 3, TextUnit::bytes, ""},
      {"abc", 3, TextUnit::bytes, "abc"},
      // In UTF-16 units a character outside the BMP counts two.
      {"a\U0001F600b", 2, TextUnit::utf16, "a"},
      {"a\U0001F600b", 3, TextUnit::utf16, "a\U0001F600"},
      {"\u00e9\u00e9", 2, TextUnit::utf16, "\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.max, c.unit), c.first) << c.text << " / " << c.max << " / " << int(c.unit);
  }
  // last_chars takes no unit here and counts characters from the end. A limit past the length
  // gives the whole text, and no mark shows that something was left out.
  const std::vector<ClipCase> last = {
      {"h\u00e9llo", 4, "\u00e9llo"}, {"h\u00e9llo", 5, "h\u00e9llo"}, {"h\u00e9llo", 9, "h\u00e9llo"},
      {"abc", 0, ""},                  {"", 3, ""},                         {"\U0001F600\U0001F600", 1, "\U0001F600"},
  };
  for (const auto& c : last) EXPECT_EQ(last_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

// The white space is joined before the length is measured: "one\ntwo   three" becomes the 13
// characters of "one two three", and at 9 the first eight and the mark remain. The blank before
// the mark is kept, unlike in one_line_title.
TEST(TextClip, ALineJoinsTheWordsThenClipsInAll) {
  EXPECT_EQ(collapse_whitespace("  a\n\tb\u00a0 c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
  EXPECT_EQ(clip_line("one\ntwo   three", 9), "one two \u2026");
  EXPECT_EQ(clip_line("one\ntwo", 9), "one two");
}

// A title made from a message keeps its words on one line: what would
// break the line or turn its order becomes a blank, and the joiners and
// marks that scripts and emoji need stay. Nothing is refused.
TEST(TextClip, AMessagesTitleIsTidiedOntoOneLine) {
  const std::string woman_coding = "\U0001F469\u200D\U0001F4BB";  // three characters, one sequence
  // The mark comes on top of the limit: 61 letters at 60 give 60 letters and the mark. In the rows
  // with 59 letters the 60th place falls to a blank, which is dropped before the mark. The NUL is
  // added as a char because a string literal passed to std::string would end at it.
  const std::vector<ClipCase> cases = {
      {"Plan the trip", 60, "Plan the trip"},
      {std::string("Trip\x1b[31m") + '\0' + "Notes", 60, "Trip [31m Notes"},
      {"Trip\x7fNotes\xc2\x9b", 60, "Trip Notes"},
      {"\u202Eseton\u2066x\u2069 \u200Fy\u061C", 60, "seton x y"},
      {"a\u2028b\u2029c\uFEFFd", 60, "a b c d"},
      {"first line\r\n\tsecond  ", 60, "first line second"},
      {woman_coding + " at work", 60, woman_coding + " at work"},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", 60, "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"cafe\u0301", 60, "cafe\u0301"},
      {std::string(60, 'a'), 60, std::string(60, 'a')},
      {std::string(61, 'a'), 60, std::string(60, 'a') + "\u2026"},
      {std::string(59, 'a') + "\u2028" + std::string(5, 'b'), 60, std::string(59, 'a') + "\u2026"},
      {std::string(59, 'a') + "  " + std::string(5, 'b'), 60, std::string(59, 'a') + "\u2026"},
      {"\x1b\x1b\u2028", 60, ""},
  };
  // The input is escaped for the message because several rows hold escape sequences and direction
  // marks that would otherwise act on the terminal showing the failure.
  for (const auto& c : cases) EXPECT_EQ(one_line_title(c.text, c.max), c.expected) << escape_controls(c.text);
}

TEST(TextClip, TrimsUnicodeWhiteSpaceThenCuts) {
  const std::vector<ClipCase> cases = {
      {"\u00a0 abc \n", 3, "abc"},
      {"  abcd  ", 3, "abc\u2026"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2, "\xe6\x97\xa5\xe6\x9c\xac\u2026"},
      {"   ", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_trimmed(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

// White space within the text stays as it is, even a run of no-break spaces; joining such runs is
// the work of collapse_whitespace.
TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"", ""},
      {" \t\n ", ""},
      {"\t\n\v\f\r x \u0085", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"x\u00a0\u00a0y", "x\u00a0\u00a0y"},
      // Not White_Space: zero-width space, byte order mark, Mongolian vowel
      // separator.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {"\u180ex", "\u180ex"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << c.text;
}

// Runs at the start or the end give no empty words, so a text of blanks alone gives an empty list,
// as an empty text does.
TEST(TextSplit, WordsBetweenRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"Ship  the Release ", {"Ship", "the", "Release"}},
      {"", {}},
      {" \t\u3000 ", {}},
      {"one", {"one"}},
      {"\u00a0a\u2028\u2029b\tc\n", {"a", "b", "c"}},
      {"\u200bx y", {"\u200bx", "y"}},  // a zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_whitespace(c.text), c.expected) << c.text;
}

// A line feed ends a line rather than parting two, so "a\r\nb\n" has two lines and no empty third,
// and "\n" has one empty line where "" has none. Only the one carriage return right before the
// line feed goes: "a\r\r\n" leaves "a\r".
TEST(TextSplit, LinesAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\n", {"a", "b"}},
      {"", {}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},  // a carriage return not before a line feed stays
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.expected) << c.text;
}

// The separator goes between texts only, an empty text keeps its place, and
// views join as strings do.
TEST(TextJoin, SeparatorBetweenEachTwoTexts) {
  struct Case {
    std::vector<std::string> texts;
    std::string_view separator;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", "b"}, "; ", "; b"},
      {{"a", ""}, "; ", "a; "},
      {{"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_texts(c.texts, c.separator), c.expected) << c.expected;
  const std::string_view views[] = {"low", "high"};
  EXPECT_EQ(join_texts(views, " or "), "low or high");
}

// The rows hold mappings that lowering letter by letter would miss: a capital that becomes two
// characters, and a sigma whose small form depends on its standing at the end of a word. The row
// with a NUL gives its length, 9, so that the text does not stop there and the Z behind it is
// tested too.
TEST(TextLower, FullUnicodeLowerCasing) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ABC xyz", "abc xyz"},
      {"\u0130", "i\u0307"},          // capital I with dot above: two characters
      {"\u1e9e", "\u00df"},           // capital sharp s
      {"I", "i"},                     // root locale, not Turkish
      {"\u0391\u03a3", "\u03b1\u03c2"},  // final sigma
      {"\u01c4", "\u01c6"},
      {"", ""},
      {std::string("Q@[`{\x7f\t\0Z", 9), std::string("q@[`{\x7f\t\0z", 9)},  // only A-Z change
      {"ABC\u00c0", "abc\u00e0"},   // one letter past ASCII: the whole text is mapped
      {"AB\xff", "ab\ufffd"},       // invalid UTF-8 after ASCII: replaced, as before
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.expected) << c.text;
}

TEST(TextEscape, ControlCharactersCannotReachATerminal) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain `text` é", "plain `text` é"},
      {"\x1b]0;x\a", "\\x1b]0;x\\x07"},     // a window-title sequence
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"\u009b31m \u0085 \u00a0", "\\u009b31m \\u0085 \u00a0"},  // C1 controls; no-break space stays
      {"bad \xc2", "bad \xc2"},                                   // a cut sequence passes as it is
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.expected) << c.text;

  std::string quoted;
  // The last argument names further characters to put a backslash before. Both quotes and the
  // backslash get one, while the line feed still becomes \n, so the result can stand between
  // double quotes.
  append_escaped_controls(quoted, "say \"hi\\\"\n", "\"\\");
  EXPECT_EQ(quoted, "say \\\"hi\\\\\\\"\\n");
}

// The whole text must be digits after at most one plus; blanks, a minus or trailing letters refuse
// it. Leading zeros are allowed, and a value past 64 bits is refused rather than wrapped round.
TEST(TextNumber, UnsignedDecimalWithAnOptionalPlus) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  // The quotes round the text let an empty or blank-led input be seen in the message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_u64_plus(text), expected) << '"' << text << '"';
}

// Stricter than parse_u64_plus about the sign, as even a plus is refused, but without its upper
// limit. Leading zeros go until one digit is left, so "000" gives "0" and not an empty text.
TEST(TextNumber, DecimalCounterNormalizeKeepsDigitsOnlyWithoutLeadingZeros) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0", "0"},
      {"000", "0"},
      {"007", "7"},
      {"120", "120"},
      {"18446744073709551616", "18446744073709551616"},  // text, not a number: no overflow
      {"", std::nullopt},
      {"+7", std::nullopt},
      {"-1", std::nullopt},
      {" 7", std::nullopt},
      {"7a", std::nullopt},
      {"\u0667", std::nullopt},  // an Arabic-Indic digit is not an ASCII one
  };
  for (const auto& [text, expected] : cases) {
    const auto normal = decimal_counter_normalize(text);
    if (expected) {
      EXPECT_EQ(normal, *expected) << '"' << text << '"';
    } else {
      // An ASSERT, not an EXPECT: it leaves the test when a bad text was accepted, so error() is
      // not asked of a result that holds a value.
      ASSERT_FALSE(normal) << '"' << text << '"';
      EXPECT_EQ(normal.error(), kDecimalOnlyDigits);
    }
  }
  // Both ends of the unsigned 64-bit range.
  EXPECT_EQ(decimal_string(0), "0");
  EXPECT_EQ(decimal_string(18'446'744'073'709'551'615ULL), "18446744073709551615");
}

// Encoding works on bytes, so é becomes two escapes, with upper-case digits. The percent sign is
// itself escaped, without which a text that already holds "%20" would decode to something else.
TEST(PathSegmentEncode, OnlyUnreservedBytesStay) {
  EXPECT_EQ(path_segment_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(path_segment_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(path_segment_encode("é%"), "%C3%A9%25");
}

// A cut escape, a digit that is not hexadecimal and bytes that are no UTF-8 each refuse the whole
// text. An escaped NUL is accepted and gives a string of one byte, so the result's length counts,
// not a terminator.
TEST(PathSegmentDecode, EscapesOfEitherCaseAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a%20b%2Fc", "a b/c"},
      {"%c3%a9%C3%A9", "éé"},
      {"a+b", "a+b"},  // a path's "+" is itself, not a blank
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%FF", std::nullopt},  // no UTF-8
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(path_segment_decode(c.text), c.want) << c.text;
  // Every text comes back from its encoding.
  for (const std::string_view text : {"a b/é%+&=", "docs/notes 2.txt"}) {
    EXPECT_EQ(path_segment_decode(path_segment_encode(text)), std::string(text)) << text;
  }
}

}  // namespace
}  // namespace qiv
