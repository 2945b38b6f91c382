// Reply pieces, term hits of a line, and skills chosen by pattern.
#include <gtest/gtest.h>

#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/runtime/harness/skill_select.hpp"
#include "qiv/runtime/harness/turn_checks.hpp"

namespace qiv::runtime::harness {
namespace {

using Pieces = std::vector<std::string>;

// A line ending in a colon is a heading, and its text is put before each list item that follows,
// even across a blank line. An ordinary line ends this: after "Next:\nnot an item" the item stands
// alone. Other lines are split after a mark followed by a space, so "1.2.3" and "done?Yes" stay
// whole, while "Hello. " leaves an empty last piece.
TEST(ReplyPieces, Table) {
  struct Case {
    std::string text;
    Pieces pieces;
  };
  const Case cases[] = {
      {"Steps:\n- open the file\n- save it\nDone.", {"Steps:", "Steps: - open the file", "Steps: - save it", "Done."}},
      {"Plan:\n\n1. do it", {"Plan:", "Plan: 1. do it"}},
      {"1. first", {"1.", " first"}},
      {"I will now run the tests. Then report.", {"I will now run the tests.", " Then report."}},
      {"Hello. ", {"Hello.", ""}},
      {"Wait... what?", {"Wait...", " what?"}},
      {"version 1.2.3 works", {"version 1.2.3 works"}},
      {"Is it done?Yes.", {"Is it done?Yes."}},
      {"Next:\nnot an item\n- item. two", {"Next:", "not an item", "- item.", " two"}},
      {"List:\n  + plus item  \n12. do it\n1a. do it",
       {"List:", "List: + plus item  ", "List: 12. do it", "1a.", " do it"}},
      {"Go:\n. starts with a mark", {"Go:", "Go: . starts with a mark"}},
      {"Heads:\r\n- a\r\n", {"Heads:", "Heads: - a"}},
      {"a\rb. c\r", {"a\rb.", " c"}},  // a lone carriage return is no line end
      {"  indented. Next  ", {"  indented.", " Next"}},
      {"12 items", {"12 items"}},  // digits without ". " are no list item
      {"", {}},
      {"\n  \n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(harness_reply_sentences(c.text), c.pieces) << c.text;
}

TEST(LineTermHits, Table) {
  const std::vector<std::string> terms{"error", "main", "disk"};
  auto hits = harness_line_term_hits("Error in main module", terms);
  ASSERT_TRUE(hits);
  // "error" and "main" occur and "disk" does not, hence 2. The line comes back in its own letter
  // case although matching lower-cases it.
  EXPECT_EQ(hits->first, 2U);
  EXPECT_EQ(hits->second, "Error in main module");
  EXPECT_EQ(harness_line_term_hits("error error ERROR", terms)->first, 1U) << "a term counts once";
  EXPECT_FALSE(harness_line_term_hits("Nothing here", terms));
  EXPECT_FALSE(harness_line_term_hits("ERROR", std::vector<std::string>{"ERROR"})) << "an upper-case term never matches";
  EXPECT_FALSE(harness_line_term_hits("anything", std::vector<std::string>{}));
  EXPECT_EQ(harness_line_term_hits("", std::vector<std::string>{""})->first, 1U) << "an empty term always occurs";
  // U+1E9E lower-cases to U+00DF, which gives the one hit. The SS in STRASSE stays two letters and
  // adds nothing.
  EXPECT_EQ(harness_line_term_hits("STRASSE \u1E9E", std::vector<std::string>{"\u00DF"})->first, 1U)
      << "full Unicode lower-casing";
}

// The selection needs only `name`; `description` is there to show that the whole record is copied.
struct Skill {
  std::string name;
  std::string description;
};

TEST(SkillSelection, ByPattern) {
  const std::vector<Skill> installed{{"Research", "r"}, {"deploy", "d"}, {"write", "w"}};
  auto names = [&](std::vector<std::string> patterns) {
    std::vector<std::string> out;
    // The template argument is spelled out because a std::vector does not deduce a std::span
    // parameter.
    for (const Skill& s : skill_select_by_patterns<Skill>(installed, patterns)) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names({"write", "*", "nothing"}), (Pieces{"Research", "deploy", "write"}));
  EXPECT_EQ(names({"research"}), Pieces{}) << "names are compared case-sensitively";
  EXPECT_EQ(names({"write", "deploy"}), (Pieces{"deploy", "write"})) << "in installed order";
  EXPECT_EQ(names({}), Pieces{});
  // Patterns are neither trimmed nor expanded: a leading space prevents the match, and "*" is
  // special only when it stands alone.
  EXPECT_EQ(names({" deploy", "*x"}), Pieces{});
  EXPECT_EQ(skill_select_by_patterns<Skill>(installed, std::vector<std::string>{"deploy"})[0].description, "d");
}

}  // namespace
}  // namespace qiv::runtime::harness
