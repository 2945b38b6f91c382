/*
 * Checks the conversation summary and the one-line recap of a call against a real store in a
 * temporary folder. The summary tests insert sessions, append turns through the session so that
 * its record advances, and compare the result with hand-worked numbers or a full sum. The recap
 * tests build invocations directly and compare the whole line, including the shortened id.
 */
#include "qiv/runtime/session/summary.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/runtime/session/recap.hpp"
#include "qiv/runtime/session/session_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/research.hpp"

namespace qiv::runtime::session {
namespace {

// Each test gets a fresh store, but the turn count kept inside the summary code lives as long as
// the process.
class SummaryTest : public testing::SessionStoreTest {};

TEST_F(SummaryTest, CountsWhatTheNextRequestDrawsOn) {
  auto session = session_record_insert(*store_, "c1", "p1", CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(session);
  // No research state is stored yet, so this also covers the fallback to an empty one.
  auto empty = research_context_summary_build(*store_, *session);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->turns, 0u);
  EXPECT_EQ(empty->turn_text, 0u);
  EXPECT_EQ(empty->research_left_out, 0u);
  EXPECT_EQ(empty->transcript_tokens, 0u);

  ResearchState state;
  // Ten and seven pass the limit by different amounts: 4 + 1 = 5 left out, where one limit of 6
  // over all 17 items would give 11.
  for (int i = 0; i < 10; ++i) state.findings.push_back({"finding " + std::to_string(i), ClaimType::fact, {}});
  for (int i = 0; i < 7; ++i) state.questions.push_back("question " + std::to_string(i));
  ASSERT_TRUE(store::store_research_state_put(*store_, "p1", "c1", state));
  Invocation call = Invocation::make("files.read", RiskTier::read, Json{{"path", "a"}});
  call.output = "12345";
  ASSERT_TRUE(store::store_invocation_put(*store_, "p1", call));
  Turn turn = Turn::make(0, "abcd");
  turn.answer = "efgh";
  turn.incomplete = false;
  turn.pid.reset();
  ASSERT_TRUE(session_turn_record_append(*store_, *session, turn));

  auto summary = research_context_summary_build(*store_, *session);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->research_left_out, 5u) << "4 findings and 1 question beyond 6";
  EXPECT_EQ(summary->turns, 1u);
  // Input and answer both count: 4 bytes of "abcd" and 4 of "efgh".
  EXPECT_EQ(summary->turn_text, 8u);
  EXPECT_EQ(summary->invocations, 1u);
  // Two more than the five characters, for the quotes around the string in its JSON form.
  EXPECT_EQ(summary->invocation_output, 7u);
  EXPECT_GT(summary->transcript_tokens, 0u);
}

// The stored bytes of the counted turns, summed a turn at a time after the
// first count: they answer what summing every turn answers, as turns of this
// conversation and another one come between two counts, and when another
// connection changes a counted turn.
TEST_F(SummaryTest, TheTurnTextCountedATurnAtATimeIsTheSumOfEveryTurn) {
  auto first = session_record_insert(*store_, "c1", "p1", CarryPolicy{}, std::nullopt);
  auto second = session_record_insert(*store_, "c2", "p1", CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(first && second);
  // The index comes from the session's record, so each append relies on the one before having
  // advanced it. A failed ASSERT leaves only the lambda, not the test.
  auto append = [&](OpenSession& session, const std::string& input) {
    Turn turn = Turn::make(session.record.turn_count, input);
    turn.answer = "answer to " + input;
    turn.incomplete = false;
    turn.pid.reset();
    ASSERT_TRUE(session_turn_record_append(*store_, session, std::move(turn)));
  };
  // The expected value is summed straight from the store, past the kept count; the check above
  // zero stops two empty sums from passing as equal.
  auto same_as_summed = [&](const OpenSession& session, const std::string& label) {
    auto summary = research_context_summary_build(*store_, session);
    ASSERT_TRUE(summary) << summary.error().message();
    auto every = store::store_turn_text_before(*store_, session.record.id, session.record.turn_count);
    ASSERT_TRUE(every);
    EXPECT_EQ(summary->turn_text, *every) << label;
    EXPECT_GT(summary->turn_text, 0u) << label;
  };
  for (int i = 0; i < 4; ++i) {
    append(*first, "turn " + std::to_string(i));
    same_as_summed(*first, "after turn " + std::to_string(i));
  }
  // This count takes over the single kept slot, so the next one for "c1" has no earlier count of
  // its own to build on.
  append(*second, "elsewhere");
  same_as_summed(*second, "the other conversation");
  append(*first, "two");
  append(*first, "at once");
  same_as_summed(*first, "two turns between counts");
  // Turn 0 is already part of the kept count, so adding only the newest turn to it would come out
  // 100 short.
  raw().exec("UPDATE session_turns SET text_len = text_len + 100 WHERE session_id='c1' AND idx=0");
  append(*first, "after an edit");
  same_as_summed(*first, "edited elsewhere");
}

class RecapTest : public testing::SessionStoreTest {};

TEST_F(RecapTest, OneLinePerCall) {
  // Only the card is stored, under the call's id; the recap takes its first line, without the
  // carriage return.
  Invocation read = Invocation::make("files.read", RiskTier::read, Json{{"path", "docs/a.md"}});
  ASSERT_TRUE(store::store_put_evidence_card(*store_, "p1",
                                             EvidenceCard::make(read.id, "files.read", true, "read 2 lines\r\nmore")));
  EXPECT_EQ(invocation_recap_line(*store_, "p1", read),
            "files.read path=docs/a.md \u2192 read 2 lines [inv:" + read.id.substr(0, 8) + "]");

  // With neither a card nor an error, the arrow and the text after it are left out.
  Invocation bare = Invocation::make("shell.run", RiskTier::read, Json{{"command", "make"}});
  EXPECT_EQ(invocation_recap_line(*store_, "p1", bare), "shell.run command=make [inv:" + bare.id.substr(0, 8) + "]");

  // Empty arguments add nothing after the tool name, and the 150-character error is cut to 100
  // plus an ellipsis.
  Invocation failed = Invocation::make("web.fetch", RiskTier::read, Json::object());
  failed.fail(std::string(150, 'e'));
  EXPECT_EQ(invocation_recap_line(*store_, "p1", failed),
            "web.fetch \u2192 " + std::string(100, 'e') + "\u2026 [inv:" + failed.id.substr(0, 8) + "]");
}

}  // namespace
}  // namespace qiv::runtime::session
