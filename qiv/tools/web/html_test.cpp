/*
 * Tables of inputs and exact expected outputs pin the shared HTML text functions, with malformed
 * markup beside well-formed. Each loop streams its input into the assertion, so a failing row
 * names itself.
 */
#include "qiv/tools/web/html.hpp"

#include <gtest/gtest.h>

#include "qiv/core/text.hpp"

namespace qiv::tools::web {
namespace {

// The two long unknown names have ten and eleven letters, one on each side of the length limit,
// and both stay as text. 0xD800 is a surrogate and 1114112 is 0x110000, one past the last scalar
// value, so neither is replaced.
TEST(HtmlEntityDecode, ReferencesOfTheTableAndNumbersOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"AT&T", "AT&T"},
      {"a & b", "a & b"},
      {"&amp;lt;", "&lt;"},
      {"&NBSP;", "&NBSP;"},
      {"a&nbsp;b", "a b"},
      {"&#65;&#x41;&#X41;&#+65;&#0065;", "AAAAA"},
      {"&#-65;", "&#-65;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&abcdefghij;", "&abcdefghij;"},
      {"&abcdefghijk;", "&abcdefghijk;"},
      {"&mdash;&hellip;&copy;", "-\xE2\x80\xA6\xC2\xA9"},
      {"&l;", "&l;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_entity_decode(in), out) << in;
}

TEST(CollapseWhitespace, WordsJoinedByOneSpace) {
  EXPECT_EQ(collapse_whitespace("  one \n\t two  "), "one two");
  // The literals are split because b and c are hexadecimal digits and would otherwise extend the
  // escape before them.
  EXPECT_EQ(collapse_whitespace("a\xC2\xA0" "b\xE3\x80\x80" "c"), "a b c");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(HtmlFragmentText, TagsGoReferencesAreDecodedOnceAfterwards) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a title=\"x>y\">link</a> text", "link text"},
      {"keep <b unclosed", "keep"},
      {"a <!-- x > y --> b", "a y --> b"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"<strong>Rust</strong>  async\n", "Rust async"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_fragment_text(in), out) << in;
}

// The first word of a tag is the element name, so the row that starts with href finds nothing. A
// bare href gives none, while "href=" gives an empty value.
TEST(HtmlAttribute, FindsTheNamedAttributeOnly) {
  const std::tuple<std::string_view, std::string_view, std::optional<std::string_view>> cases[] = {
      {"a href = \"/x\"", "href", "/x"},
      {"a HREF='/Y'", "href", "/Y"},
      {"a data-href=\"no\" href=\"/yes\"", "href", "/yes"},
      {"a href=\"?a=1&amp;b=2\"", "href", "?a=1&b=2"},
      {"a href", "href", std::nullopt},
      {"a hreflang=en", "href", std::nullopt},
      {"a href=", "href", ""},
      {"a href=\"open", "href", "open"},
      {"a href=plain rel=x", "href", "plain"},
      {"href=\"first\"", "href", std::nullopt},
  };
  for (const auto& [tag, name, value] : cases) {
    const auto found = html_attribute(tag, name);
    if (value) {
      EXPECT_EQ(found, std::string(*value)) << tag;
    } else {
      // gtest evaluates the streamed operands only on failure, so an empty result is not
      // dereferenced when the check passes.
      EXPECT_FALSE(found) << tag << ": " << *found;
    }
  }
}

TEST(FindOpenTag, TheElementItselfNotLongerNames) {
  EXPECT_EQ(find_open_tag("x<main>y", "main"), 1u);
  EXPECT_EQ(find_open_tag("<main id=a>", "main"), 0u);
  // The longer tag fills positions 0 to 10, so the match begins at 11.
  EXPECT_EQ(find_open_tag("<mainframe><main/>", "main"), 11u);
  EXPECT_FALSE(find_open_tag("<mainframe>", "main"));
  EXPECT_FALSE(find_open_tag("text <main", "main"));
  EXPECT_FALSE(find_open_tag("<main\fx>", "main"));
}

}  // namespace
}  // namespace qiv::tools::web
