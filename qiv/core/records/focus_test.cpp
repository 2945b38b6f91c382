/*
 * Checks the focus records in two groups: the sentences made for people and models, and the JSON
 * forms. Nearly all tests are tables whose rows start from JSON text, which focus_parse turns into
 * a value before the record is read. A JSON row is either read and written back for comparison
 * with the exact text, or refused with the exact message. The repeated-key test reads from text
 * directly, because that case depends on how the text is read.
 */
#include "qiv/core/records/focus.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

// Text that does not parse is recorded as a failure and yields a null value, so the calling test
// goes on.
Json focus_parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// A refused focus falls back to an empty one after the failure is recorded, so the remaining rows
// of a table still run.
Focus focus_of(std::string_view json) {
  auto f = Focus::from_json(focus_parse(json));
  EXPECT_TRUE(f.has_value()) << json << ": " << f.error().message;
  return f.value_or(Focus{});
}

// Counts copies of the piece, not bytes: 130 copies of a two-byte UTF-8 character make 260 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FocusText, Sentences) {
  struct Case {
    std::string_view name;
    // An owned string, since some rows build their JSON by joining pieces at run time.
    std::string focus;
    std::optional<std::string> sentence;
  };
  // The raw strings leave escapes such as \n to the JSON parser, so the selection holds real line
  // feeds: "a\r\nb\nc" becomes "a\r b c". In the last row 120 two-byte characters remain, 240
  // bytes, where a cut by bytes would leave 60. The first row also shows the sixteen-character
  // artifact id shortened to twelve.
  const Case cases[] = {
      {"the worked example",
       R"({"surface":{"kind_tag":"document","title":"Report","artifact":"0123456789abcdef","path":"docs/report.md"},)"
       R"("selection":{"text":"net income","line":12}})",
       R"(The user is currently viewing a document surface "Report" (file docs/report.md) [artifact 0123456789ab]; )"
       R"(selection: line 12, selected "net income".)"},
      {"nothing", "{}", std::nullopt},
      {"only null further members", R"({"selection":{"a":null,"b":null}})", std::nullopt},
      {"empty selection with a surface", R"({"surface":{"kind_tag":"board"},"selection":{}})",
       "The user is currently viewing a board surface."},
      {"empty title writes no quotes", R"({"surface":{"kind_tag":"file","title":"","locator":"row 4"}})",
       "The user is currently viewing a file surface (row 4)."},
      {"further members in key order, null left out",
       R"({"selection":{"rows":3,"cell":"B7","range":[1,2],"none":null,"obj":{"a":1},"flag":true}})",
       "The user is currently viewing selection: cell B7, flag true, obj {\"a\":1}, range [1,2], rows 3."},
      {"members before line before text", R"({"selection":{"text":"x","line":2,"cell":"A1"}})",
       R"(The user is currently viewing selection: cell A1, line 2, selected "x".)"},
      {"line feeds become blanks, carriage returns stay", R"({"selection":{"text":"a\r\nb\nc"}})",
       "The user is currently viewing selection: selected \"a\r b c\"."},
      {"quotes inside are not escaped", R"({"selection":{"text":"say \"hi\""}})",
       R"(The user is currently viewing selection: selected "say "hi"".)"},
      {"selected text cut to 120 characters",
       R"({"selection":{"text":")" + repeat("x", 300) + R"("}})",
       "The user is currently viewing selection: selected \"" + repeat("x", 120) + "\"."},
      {"cut counts characters, not bytes",
       R"({"selection":{"text":")" + repeat("\u00e9", 130) + R"("}})",
       "The user is currently viewing selection: selected \"" + repeat("\u00e9", 120) + "\"."},
  };
  for (const auto& c : cases) {
    const Focus f = focus_of(c.focus);
    EXPECT_EQ(focus_text(f), c.sentence) << c.name;
    // Ties the two functions together: a focus has no sentence exactly when its context counts as
    // empty.
    EXPECT_EQ(focus_context_is_empty(f), !c.sentence.has_value()) << c.name;
  }
}

// A null member and a missing key both give none, while false is a value and gives "false".
TEST(FocusText, SelectionMemberText) {
  const Focus f = focus_of(R"({"selection":{"cell":"B7","rows":3,"range":[1,2],"gone":null,"ok":false}})");
  const Selection& s = *f.selection;
  EXPECT_EQ(selection_member_text(s, "cell"), "B7");
  EXPECT_EQ(selection_member_text(s, "rows"), "3");
  EXPECT_EQ(selection_member_text(s, "range"), "[1,2]");
  EXPECT_EQ(selection_member_text(s, "ok"), "false");
  EXPECT_EQ(selection_member_text(s, "gone"), std::nullopt);
  EXPECT_EQ(selection_member_text(s, "missing"), std::nullopt);
  // The order is that of the keys, not of the input, and the null member "gone" is left out.
  EXPECT_EQ(selection_members(s), (std::vector<std::pair<std::string, std::string>>{
                                      {"cell", "B7"}, {"ok", "false"}, {"range", "[1,2]"}, {"rows", "3"}}));
}

TEST(FocusText, PresentDirectiveText) {
  struct Case {
    PresentDirective directive;
    std::string_view text;
  };
  // The initializers follow the field order: view, artifact, path, locator, pane, note. The panes
  // "right" and "left" are set to show that they stay out of the text. The id "abc" is shorter
  // than twelve characters and is kept whole.
  const Case cases[] = {
      {{"terminal", {}, {}, {}, {}, {}}, "show terminal"},
      {{"file", {}, "docs/plan.md", "L12", "right", "the plan"}, "show file docs/plan.md L12 \u2014 the plan"},
      {{"artifact", "0123456789abcdef", {}, {}, "left", {}}, "show artifact [0123456789ab]"},
      {{"x", "abc", "p", "l", {}, "n"}, "show x p l [abc] \u2014 n"},
  };
  for (const auto& c : cases) EXPECT_EQ(present_directive_text(c.directive), c.text);
}

TEST(FocusJson, SurfaceRefForms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // Empty strings are treated differently by field: an empty title is dropped on writing, while an
  // empty artifact or path is present and so is kept. Null likewise reads as absent for the
  // optional path but is refused for title, which is a plain string. In the array form, elements
  // missing at the end take their defaults and a null in the middle leaves that member absent.
  const Case cases[] = {
      {R"({"kind_tag":"terminal","title":"Terminal"})", R"({"kind_tag":"terminal","title":"Terminal"})", ""},
      {R"({"kind_tag":"board"})", R"({"kind_tag":"board"})", ""},
      {R"({"kind_tag":"file","title":"","path":null,"locator":"L","more":{"a":1}})",
       R"({"kind_tag":"file","locator":"L"})", ""},
      {R"({"kind_tag":"file","artifact":"","path":""})", R"({"kind_tag":"file","artifact":"","path":""})", ""},
      {R"(["file"])", R"({"kind_tag":"file"})", ""},
      {R"(["file","T",null,"p"])", R"({"kind_tag":"file","title":"T","path":"p"})", ""},
      {R"({"title":"T"})", "", "missing field `kind_tag`"},
      {R"({"kind_tag":"file","title":null})", "", "invalid type: null, expected a string"},
      {R"({"kind_tag":"file","locator":5})", "", "invalid type: integer `5`, expected a string"},
      {"[]", "", "invalid length 0, expected struct SurfaceRef with 5 elements"},
      {R"(["a","b","c","d","e","f"])", "", "invalid length 6, expected fewer elements in array"},
      {R"("file")", "", "invalid type: string \"file\", expected struct SurfaceRef"},
  };
  for (const auto& c : cases) {
    auto s = rec::read<SurfaceRef>(focus_parse(c.given));
    // An empty expected text marks a refusal; it cannot be mistaken for a real result, since a
    // written record has at least its braces.
    if (c.written.empty()) {
      ASSERT_FALSE(s.has_value()) << c.given;
      EXPECT_EQ(s.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.given << ": " << s.error().message;
    EXPECT_EQ(print_json(rec::write_value(*s)), c.written) << c.given;
  }
}

TEST(FocusJson, FocusAndSelectionForms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // Unknown keys fare differently by level: "chat" beside the selection is dropped, but z, a and m
  // inside it are kept and come out sorted after text and line. The null m survives the round trip
  // although it would add nothing to a sentence. A selection with only null text and line stays
  // present and is written as {}, whereas a null selection is left out.
  const Case cases[] = {
      {"{}", "{}", ""},
      {R"({"surface":null,"selection":null,"chat":"c1"})", "{}", ""},
      {R"({"selection":{"z":1,"text":"t","a":{"k":[1]},"line":4,"m":null}})",
       R"({"selection":{"text":"t","line":4,"a":{"k":[1]},"m":null,"z":1}})", ""},
      {R"({"selection":{"text":null,"line":null}})", R"({"selection":{}})", ""},
      {R"({"surface":{"kind_tag":"model"},"selection":{"triangle":3}})",
       R"({"surface":{"kind_tag":"model"},"selection":{"triangle":3}})", ""},
      {R"({"selection":{"line":-1}})", "", "invalid value: integer `-1`, expected u32"},
      {R"({"selection":{"text":5}})", "", "invalid type: integer `5`, expected a string"},
      {R"({"selection":["t",1]})", "", "invalid type: sequence, expected struct Selection"},
      {R"({"surface":{}})", "", "missing field `kind_tag`"},
  };
  for (const auto& c : cases) {
    auto f = Focus::from_json(focus_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(f.has_value()) << c.given;
      EXPECT_EQ(f.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.given << ": " << f.error().message;
    EXPECT_EQ(print_json(f->write_json()), c.written) << c.given;
  }
}

// Uses read_text because in a value parsed beforehand the later entry has already replaced the
// earlier one. A repeated further member then keeps its last value, "B2", while a repeat of the
// named key line is refused.
TEST(FocusJson, RepeatedFurtherMemberInTextKeepsTheLaterValue) {
  auto f = rec::read_text<Focus>(R"({"selection":{"cell":"A1","cell":"B2"}})");
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(selection_member_text(*f->selection, "cell"), "B2");
  auto twice = rec::read_text<Focus>(R"({"selection":{"line":1,"line":2}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `line`");
}

TEST(FocusJson, PresentDirectiveForms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // Array elements fill the fields by position, so the fourth one, "make test", becomes the
  // locator. Keys given in reverse are written in the order of the form. The pane is still checked
  // for its type, although the text form leaves it out.
  const Case cases[] = {
      {R"({"view":"file","path":"docs/plan.md"})", R"({"view":"file","path":"docs/plan.md"})", ""},
      {R"({"view":"browser","locator":null})", R"({"view":"browser"})", ""},
      {R"(["terminal",null,null,"make test"])", R"({"view":"terminal","locator":"make test"})", ""},
      {R"({"note":"n","pane":"p","locator":"l","path":"f","artifact":"a","view":"v"})",
       R"({"view":"v","artifact":"a","path":"f","locator":"l","pane":"p","note":"n"})", ""},
      {R"({"path":"docs/plan.md"})", "", "missing field `view`"},
      {R"({"view":"evidence","pane":3})", "", "invalid type: integer `3`, expected a string"},
      {"[]", "", "invalid length 0, expected struct PresentDirective with 6 elements"},
      {R"(["a","b","c","d","e","f","g"])", "", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Read and written through the record kit directly, as PresentDirective has no JSON methods of
    // its own.
    auto d = rec::read<PresentDirective>(focus_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(d.has_value()) << c.given;
      EXPECT_EQ(d.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.given << ": " << d.error().message;
    EXPECT_EQ(print_json(rec::write_value(*d)), c.written) << c.given;
  }
}

}  // namespace
}  // namespace qiv
