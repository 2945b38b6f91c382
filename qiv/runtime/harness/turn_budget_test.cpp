/*
 * Tests StepBudget through its public methods, and call_key_argument on its own. The helpers build
 * messages whose first line is what a summary may show and whose padding supplies the weight, so a
 * few results are enough to pass the smallest limit of 1024. The folding tests push an old round
 * and then a filler round, fold, and compare the summary in ledger() with the exact text expected.
 */
#include "qiv/runtime/harness/turn_budget.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

const std::string kPadding(400, 'x');  // 100 tokens

ChatMessage assistant(std::string text, std::vector<model::ToolCall> calls) {
  ChatMessage m = ChatMessage::with_text(ChatRole::assistant, std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

// The padding sits on the second line, so it counts towards the tokens but does not reach the
// summary, which reads the first line alone.
ChatMessage result(std::string id, std::string name, std::string first_line) {
  return tool_result_message(model::ToolCall{std::move(id), std::move(name), Json()},
                             std::move(first_line) + "\n" + kPadding);
}

// A round whose tool results alone take about `tokens` tokens.
std::vector<ChatMessage> filler(std::size_t results) {
  std::vector<ChatMessage> round{assistant("", {})};
  for (std::size_t i = 0; i < results; ++i) round.push_back(result("f" + std::to_string(i), "files.read", "ok"));
  return round;
}

// Spelled out again because kFoldHeader has internal linkage in the source file. A change to the
// wording there has to be made here too.
std::string header() {
  return "[Earlier steps of this task, no longer shown in full. What they did, in order (get_evidence reads any "
         "result again):";
}

TEST(TurnStepBudget, LimitIsAtLeast1024) {
  EXPECT_EQ(StepBudget(500).limit(), 1024U);
  EXPECT_EQ(StepBudget(6000).limit(), 6000U);
  EXPECT_EQ(header().size(), 116U);
}

TEST(TurnStepBudget, EmptyRoundsAreDroppedAndOnlyTheNewestPicturesKept) {
  StepBudget budget(6000);
  budget.push_round({});
  EXPECT_TRUE(budget.rounds().empty());
  ChatMessage with_picture = user_message("shot");
  with_picture.pictures.push_back(model::MessagePicture{"image/png", nullptr});
  budget.push_round({with_picture});
  budget.push_round({user_message("no picture")});
  // The second round had no pictures, so the first round still holds its own. Only the next push,
  // which brings a picture, clears it.
  EXPECT_EQ(budget.rounds()[0][0].pictures.size(), 1U);
  budget.push_round({with_picture});
  EXPECT_TRUE(budget.rounds()[0][0].pictures.empty());
  EXPECT_EQ(budget.rounds()[2][0].pictures.size(), 1U);
}

TEST(TurnStepBudget, ASingleRoundIsNeverFolded) {
  StepBudget budget(1024);
  budget.set_head(user_message("context"));
  // Thirty padded results come to about 3000 tokens, far over the limit, yet the round is the
  // newest and must stay. The 32 messages are the head, the assistant message and the 30 results.
  budget.push_round(filler(30));
  const auto fold = budget.fold_earlier_steps("system", 0);
  EXPECT_EQ(budget.folded(), 0U);
  EXPECT_EQ(fold.messages.size(), 32U);
  EXPECT_GT(fold.tokens, budget.limit());
}

TEST(TurnStepBudget, FoldedRoundsBecomeOneSummary) {
  StepBudget budget(1024);
  budget.set_head(user_message("context"));
  // Each result takes a different path through the parsing: a tag with a name before ": ", a tag
  // without one, a bracket that is no tag, a tag with an empty id, a tag with no space after it,
  // and an empty first line whose id matches no call.
  budget.push_round(
      {assistant("Looking at the files first.",
                 {model::ToolCall{"c1", "files.read", {{"path", "notes/a.txt"}}},
                  model::ToolCall{"c2", "web.search", {{"query", " invoice   template "}, {"n", 3}}},
                  model::ToolCall{"c3", "files.read", {{"path", "b"}}},
                  model::ToolCall{"c4", "files.read", {{"path", "c"}}}, model::ToolCall{"c5", "proc.run", {{"n", 1}}}}),
       result("c1", "files.read", "[inv:7] files.read: 3 lines"), result("c2", "web.search", "[inv:8] done"),
       result("c3", "files.read", "[note] done"), result("c4", "files.read", "[inv:] x"),
       result("c5", "proc.run", "[inv:9]done"), result("c9", "other.tool", "")});
  // Six more padded results bring both rounds to over 1200 tokens, so the first one has to be
  // folded.
  budget.push_round(filler(6));
  const auto fold = budget.fold_earlier_steps("", 0);
  ASSERT_EQ(budget.folded(), 1U);
  ASSERT_TRUE(budget.ledger());
  EXPECT_EQ(budget.ledger()->content, header() +
                                          "\n- files.read path=notes/a.txt \u2192 3 lines [inv:7]"
                                          "\n- web.search query=invoice template \u2192 done [inv:8]"
                                          "\n- files.read path=b \u2192 [note] done"
                                          "\n- files.read path=c \u2192 x [inv:]"
                                          "\n- proc.run \u2192 [inv:9]done"
                                          "\n- other.tool"
                                          "\nYour last note in those steps: \"Looking at the files first.\"]");
  // The opening, the summary, then the newest round in full.
  ASSERT_EQ(fold.messages.size(), 2U + 7U);
  EXPECT_EQ(fold.messages[0].content, "context");
  EXPECT_EQ(fold.messages[1].content, budget.ledger()->content);

  // Folding again without new rounds gives the same summary.
  const auto again = budget.fold_earlier_steps("", 0);
  // folded_ has already reached its upper bound, so the second call reuses the cached summary.
  EXPECT_EQ(again.messages[1].content, fold.messages[1].content);
  EXPECT_EQ(again.tokens, fold.tokens);
}

TEST(TurnStepBudget, OnlyTheNewestCallsAreListed) {
  StepBudget budget(1024);  // ten calls kept
  std::vector<ChatMessage> round{assistant("", {})};
  // No calls are recorded for these ids, so the names come from the results themselves. Of the
  // twelve, t0 and t1 are only counted.
  for (int i = 0; i < 12; ++i) round.push_back(result("r" + std::to_string(i), "t" + std::to_string(i), "ok"));
  budget.push_round(round);
  budget.push_round(filler(6));
  budget.fold_earlier_steps("", 0);
  ASSERT_TRUE(budget.ledger());
  const std::string& text = budget.ledger()->content;
  EXPECT_TRUE(text.starts_with(header() + "\n  (+2 earlier calls)\n- t2 \u2192 ok\n")) << text;
  // The assistant text was empty, so no note follows and the bracket closes right after the last
  // call.
  EXPECT_TRUE(text.ends_with("\n- t11 \u2192 ok]"));
}

TEST(TurnStepBudget, TheKeyArgumentOfACall) {
  struct Case {
    Json arguments;
    std::string key;
  };
  // In turn: list order beats argument order, a blank value is skipped, a number is skipped, an
  // unlisted key gives nothing, an array is not an object, and a long value is cut with an
  // ellipsis.
  const Case cases[] = {
      {{{"query", "q"}, {"path", "p"}}, "path=p"},
      {{{"path", "  "}, {"url", "https://x"}}, "url=https://x"},
      {{{"path", 3}, {"file", "f.md"}}, "file=f.md"},
      {{{"other", "x"}}, ""},
      {Json::array({"path"}), ""},
      {{{"command", std::string(70, 'c')}}, "command=" + std::string(60, 'c') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_key_argument(c.arguments), c.key) << print_json(c.arguments);
}

}  // namespace
}  // namespace qiv::runtime::harness
