/*
 * Pins down the text rules with small inputs and exact results, then the order in which a label
 * set asks its providers. The shortening rule `clip_line` comes from the core text code and is
 * tested here because the labels rely on it. Two tiny providers, one with a fixed answer and one
 * that declines everything, stand in for real ones.
 */
#include "qiv/interact/interaction/labels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qiv/core/text.hpp"

namespace qiv::interact {
namespace {

TEST(TextRules, ShortenCutsToExactlyNCharacters) {
  const std::string two_hundred(200, 'a');
  const std::string cut = clip_line(two_hundred, 160);
  // The ellipsis counts towards the limit: 159 letters and the mark make 160 characters.
  EXPECT_EQ(cut, std::string(159, 'a') + "\u2026");
  const std::string exact(160, 'b');
  EXPECT_EQ(clip_line(exact, 160), exact);
  // White space is collapsed even when the text is short enough to need no cut.
  EXPECT_EQ(clip_line("  one\n\ntwo \t three  ", 160), "one two three");
  // Characters, not bytes: four two-byte letters fit into four.
  EXPECT_EQ(clip_line("\u00E9\u00E9\u00E9\u00E9", 4), "\u00E9\u00E9\u00E9\u00E9");
  EXPECT_EQ(clip_line("\u00E9\u00E9\u00E9\u00E9\u00E9", 4), "\u00E9\u00E9\u00E9\u2026");
}

TEST(TextRules, TextOfTrimsStringsAndIgnoresOtherValues) {
  // The value ends in a no-break space, which an ASCII-only trim would leave in place.
  const Json input = {{"a", "  x y \u00A0"}, {"n", 3}, {"z", nullptr}};
  EXPECT_EQ(text_of(input, "a"), "x y");
  EXPECT_EQ(text_of(input, "n"), "");
  EXPECT_EQ(text_of(input, "z"), "");
  EXPECT_EQ(text_of(input, "missing"), "");
  // The input is a bare string rather than an object, so there is no key to look up.
  EXPECT_EQ(text_of(Json("a"), "a"), "");
}

TEST(TextRules, FolderText) {
  struct Case {
    Json folder;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"././web", "web"}, {"./web/", "web"}, {"/", std::nullopt}, {"./", std::nullopt},
      {"/a/b/", "a/b"},   {"", std::nullopt}, {3, std::nullopt},
  };
  for (const auto& c : cases) {
    // The case's JSON is printed on failure, since all cases share this one line.
    EXPECT_EQ(folder_text(Json{{"folder", c.folder}}), c.want) << c.folder.dump();
  }
}

TEST(TextRules, RuntimeWordAndPurpose) {
  EXPECT_EQ(runtime_word(Json{{"runtime", ""}}), "");
  EXPECT_EQ(runtime_word(Json{{"runtime", "python"}}), "Python ");
  EXPECT_EQ(runtime_word(Json{{"runtime", " node"}}), " node ");  // not trimmed
  EXPECT_EQ(runtime_word(Json{{"runtime", 1}}), "");
  EXPECT_EQ(purpose_text(Json{{"purpose", "  count rows "}}), "Count rows");
  EXPECT_EQ(purpose_text(Json{{"purpose", "   "}}), std::nullopt);
  // `size` counts bytes: 159 letters of one byte each, and an ellipsis that takes three bytes in
  // UTF-8, make 162.
  EXPECT_EQ(purpose_text(Json{{"purpose", std::string(170, 'x')}})->size(), 159u + 3u);
}

TEST(TextRules, CapitaliseUsesFullUpperCase) {
  EXPECT_EQ(capitalise("abc"), "Abc");
  EXPECT_EQ(capitalise("\u00DFen"), "SSen");
  EXPECT_EQ(capitalise("\u00E9t\u00E9"), "\u00C9t\u00E9");
  EXPECT_EQ(capitalise(""), "");
  // A character without an upper-case form stays, and the letter after it is not raised in its
  // place.
  EXPECT_EQ(capitalise("1a"), "1a");
}

TEST(TextRules, LinesCellsAndRows) {
  EXPECT_EQ(lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // A lone line break ends one empty line and starts no second one, so the result has one entry,
  // not two.
  EXPECT_EQ(lines("\r\n"), (std::vector<std::string>{""}));
  EXPECT_TRUE(lines("").empty());
  // Only strings lose their JSON form. The number and the null are printed as JSON, so null shows
  // up as a word, not as an empty cell.
  EXPECT_EQ(row_text(Json::array({"a", 2, nullptr})), "a | 2 | null");
  EXPECT_EQ(row_text(Json{{"k", "v"}}), "{\"k\":\"v\"}");
  EXPECT_EQ(row_text(Json::array()), "");
  EXPECT_EQ(cell_text(Json("x y")), "x y");
  EXPECT_EQ(cell_text(Json::array({1})), "[1]");
  EXPECT_EQ(one_line(" a \n b\t\tc "), "a b c");
}

// Leaves `result_summary` at the base version, which declines.
class Fixed final : public LabelProvider {
 public:
  explicit Fixed(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> activity_line(std::string_view, const Json&) const override { return text_; }
  std::optional<std::string> approval_label(const runtime::ApprovalRequest&) const override { return text_; }

 private:
  std::string text_;
};

class Silent final : public LabelProvider {};

TEST(LabelSet, FirstProviderThatAnswersWins) {
  // The silent provider stands first, to show that declining passes the question on. The third has
  // an answer too, but is not heard.
  const Labels labels({std::make_shared<Silent>(), std::make_shared<Fixed>("first"), std::make_shared<Fixed>("second")});
  EXPECT_EQ(labels.activity_line("x.y", Json::object()), "first");
  EXPECT_EQ(labels.approval_label(runtime::ApprovalRequest{}), "first");
  // No provider overrides result summaries: none answers.
  EXPECT_EQ(labels.result_summary("x.y", true, "out"), std::nullopt);
  // A label set without providers answers nothing and needs no special handling by its caller.
  EXPECT_EQ(Labels().activity_line("x.y", Json::object()), std::nullopt);
}

}  // namespace
}  // namespace qiv::interact
