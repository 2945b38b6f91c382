/*
 * Puts one table of replacements through replace_all twice per row, with and without the count
 * pointer, so both forms of the call must give the same text.
 */
#include "qiv/core/text_replace.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(TextReplace, ReplacesLeftToRightWithoutLookingAgainAtWhatWentIn) {
  struct Case {
    std::string_view text, from, to, replaced;
    std::size_t count;
  };
  const Case cases[] = {
      {"a|b|c", "|", "\\|", "a\\|b\\|c", 2},
      {"aa", "a", "aa", "aaaa", 2},
      {"aaa", "aa", "b", "ba", 1},
      {"x--y--", "--", "", "xy", 2},
      {"nothing here", "zz", "y", "nothing here", 0},
      {"abc", "", "y", "abc", 0},
      {"", "a", "b", "", 0},
      {"https://pc:8/a https://pc:8", "https://pc:8", "Studio", "Studio/a Studio", 2},
  };
  for (const auto& c : cases) {
    // Starts at a number no row expects, so a call that left the count alone when nothing matched
    // would fail the rows that want 0.
    std::size_t count = 99;
    EXPECT_EQ(replace_all(c.text, c.from, c.to, &count), c.replaced) << c.text << " / " << c.from;
    EXPECT_EQ(count, c.count) << c.text << " / " << c.from;
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.replaced) << c.text << " / " << c.from;
  }
}

}  // namespace
}  // namespace qiv
