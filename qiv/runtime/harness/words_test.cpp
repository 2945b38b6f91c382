/*
 * Pins exact results of the harness's text helpers, from splitting requests and replies into words
 * to cutting text and estimating its size. The tests are independent of one another and compare
 * whole outputs. Input such as é, two bytes in UTF-8, shows that limits count characters rather
 * than bytes.
 */
#include "qiv/runtime/harness/words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;

TEST(WordSet, WordsOfRequestTexts) {
  // The hyphen splits "to-do"; "to" is then dropped like "is", "it", "a" and "for", while "me"
  // stays.
  EXPECT_THAT(word_set("is it a to-do for me"), ElementsAre("do", "me"));
  EXPECT_THAT(word_set("Please fix the README"), ElementsAre("fix", "readme"));
  EXPECT_TRUE(word_set("x = 5").empty());
  EXPECT_TRUE(word_set("is a it").empty());
  // One ideograph is a word; one ASCII letter is not; full lower-casing.
  EXPECT_THAT(word_set("\u6F22 a \u0130stanbul"), ElementsAre("i\u0307stanbul", "\u6F22"));
  // U+00A9 and below are separators unless ASCII letters or digits.
  EXPECT_THAT(word_set("ab\u00A9cd caf\u00E9"), ElementsAre("ab", "caf\u00E9", "cd"));
}

// Punctuation is stripped from a word's ends only, so "out.txt" keeps its inner full stop.
// Underscores count as emphasis when they stand at both ends, which is why "a_" and "_private.py"
// keep theirs.
TEST(UnitWords, WordsOfAReplyKeepCaseAndInnerPunctuation) {
  struct Case {
    std::string_view text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"Saved it to out.txt.", {"Saved", "it", "to", "out.txt"}},
      {"**Wrote** `a.md`!!", {"Wrote", "a.md"}},
      {"?! ", {}},
      {"(see [x.md]; <y.md>, |z.md|)", {"see", "x.md", "y.md", "z.md"}},
      {"I didn't", {"I", "didn", "t"}},
      // An underscore inside a name is part of it; around a word it is emphasis.
      {"I saved notes_final.md", {"I", "saved", "notes_final.md"}},
      {"Wrote _report.md_.", {"Wrote", "report.md"}},
      {"__bold.md__ and __init__.py and _private.py", {"bold.md", "and", "__init__.py", "and", "_private.py"}},
      {"_ __ a_", {"a_"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unit_words(c.text), c.words) << c.text;
  EXPECT_EQ(unit_words("I didn't", true), (std::vector<std::string>{"I", "didn't"}));
}

// The mark comes on top of the 600: é and 600 x make 601 characters, so é and 599 x stay, then the
// mark.
TEST(CallNarration, TrimmedAndCutAt600Characters) {
  const std::string six_hundred(600, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> narration;
  };
  const std::vector<Case> cases{
      {" \n\t ", std::nullopt},
      {"  one\n  two  ", "one\n  two"},
      {six_hundred, six_hundred},
      {six_hundred + "y", six_hundred + "\u2026"},
      {"\u00E9" + six_hundred, "\u00E9" + std::string(599, 'x') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_narration(c.text), c.narration) << c.text.size();
}

// Marks count toward the width here: 4 characters from position 3 leave room for two letters
// between two marks. A start past the end slides back to show the tail.
TEST(CharWindow, CutsByCharactersWithMarks) {
  const std::string text = "\u00E9" + std::string(9, 'b');  // 10 characters
  EXPECT_EQ(char_window(text, 0, 10), text);
  EXPECT_EQ(char_window(text, 0, 4), "\u00E9bb\u2026");
  EXPECT_EQ(char_window(text, 3, 4), "\u2026bb\u2026");
  EXPECT_EQ(char_window(text, 100, 4), "\u2026bbb");
  EXPECT_EQ(char_window(text, 0, 0), "\u2026");
  EXPECT_EQ(char_window(std::string(400, 'x'), 0, 400), std::string(400, 'x'));
}

TEST(TextCuts, CharactersNotBytes) {
  EXPECT_EQ(clip_chars("\u00E9\u00E9\u00E9", 3), "\u00E9\u00E9\u00E9");
  EXPECT_EQ(clip_chars("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9\u2026");
  EXPECT_EQ(collapse_whitespace("  a \t\n b\u3000c  "), "a b c");
  EXPECT_EQ(clip_chars(collapse_whitespace(" a  b c "), 3), "a b\u2026");
  // Four characters make a token, rounded up, so 5 give 2.
  EXPECT_EQ(estimate_tokens("abcde"), 2U);
  EXPECT_EQ(estimate_tokens(""), 0U);
  EXPECT_EQ(estimate_tokens("\u00E9\u00E9\u00E9\u00E9"), 1U);
  EXPECT_EQ(json_char_count(Json::object({{"a", "\u00E9"}})), 9U);
}

TEST(RecallDate, DateAsStored) {
  EXPECT_EQ(recall_date(Timestamp::from_civil(2025, 3, 7, 23)), "2025-03-07");
  EXPECT_EQ(recall_date(Timestamp::from_civil(812, 12, 1)), "0812-12-01");
}

}  // namespace
}  // namespace qiv::runtime::harness
