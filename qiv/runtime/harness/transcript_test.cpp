/*
 * Checks the exact text of gists and transcripts, with turns, records and posts built in memory by
 * three small helpers. Folding tests compare the returned counts with what is left in the state,
 * and rendering tests compare whole strings, so a change to any blank, label or heading shows up
 * here. Limits a test doesn't set come from a default CarryPolicy, so changing those defaults can
 * change expected strings.
 */
#include "qiv/runtime/harness/transcript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/text.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;

Turn turn(std::string input, std::string answer) {
  Turn t = Turn::make(0, std::move(input));
  t.answer = std::move(answer);
  // Cleared so that the answer is what gets rendered; a turn still marked incomplete would show
  // "(did not finish)" in its place.
  t.incomplete = false;
  return t;
}

ConversationState state_with(std::vector<Turn> recent) {
  ConversationState state;
  state.record = SessionRecord::make("c1", "p1", CarryPolicy{}, std::nullopt);
  state.recent = std::move(recent);
  return state;
}

SeqPost post(PostKind kind, std::string text, bool ok = true) {
  Post p;
  p.from = "task";
  p.title = "Build";
  p.text = std::move(text);
  p.ok = ok;
  p.kind = kind;
  // Every post gets the sequence number 1, which is enough here because the transcript goes by
  // position in the list and never reads the number.
  return {1, p};
}

TEST(TranscriptTest, TruncatesToNCharactersInAll) {
  EXPECT_EQ(clip_line("  a \n b  ", 3), "a b");
  // The ellipsis counts towards the limit, so 3 leaves two letters and the mark.
  EXPECT_EQ(clip_line("abcd", 3), "ab\u2026");
  // Even a limit of zero yields the ellipsis rather than an empty string.
  EXPECT_EQ(clip_line("abc", 0), "\u2026");
}

TEST(TranscriptTest, GistsTakeTheFirstSentenceAndTheFirstThreeCites) {
  Turn two = turn("fix  the\nbuild", "Done. Then more.");
  Turn whole = turn("q", "no full stop here");
  // The answer has a full first sentence, which shows that the cancelled flag wins over usable
  // text.
  Turn cancelled = turn("stop", "Partial. Answer.");
  cancelled.cancelled = true;
  Turn unfinished = turn("long", "x");
  unfinished.incomplete = true;
  Turn cited = turn("look", "Found.");
  cited.cited = {"a", "b", "c", "d", "e"};
  Turn steered = turn("first", "ok");
  steered.steered = {"second", "third"};
  // Seven turns with `keep` 1 fold six; the limit of 8 gists is not reached, so none is dropped.
  auto state = state_with({two, whole, cancelled, unfinished, cited, steered, turn("kept", "a")});
  EXPECT_EQ(fold_turns_into_gists(state, 1, 8), (FoldCount{6, 0}));
  EXPECT_THAT(state.record.gists,
              ElementsAre("fix the build \u2192 Done.", "q \u2192 no full stop here", "stop \u2192 (cancelled)",
                          "long \u2192 (did not finish)", "look \u2192 Found. [inv:a,b,c]",
                          "first (then: second; third) \u2192 ok"));
  ASSERT_EQ(state.recent.size(), 1u);
  EXPECT_EQ(state.recent[0].input, "kept");
}

TEST(TranscriptTest, FoldingBoundsTheGists) {
  auto state = state_with({turn("1", "a"), turn("2", "b"), turn("3", "c"), turn("4", "d"), turn("5", "e")});
  state.record.gists = std::vector<std::string>(7, "old");
  // Two of five turns fold, which makes 9 gists, one above the limit, so the oldest "old" is
  // dropped.
  EXPECT_EQ(fold_turns_into_gists(state, 3, 8), (FoldCount{2, 1}));
  EXPECT_EQ(state.record.gists.size(), 8u);
  EXPECT_EQ(state.record.dropped_turns, 1u);
  EXPECT_EQ(state.recent.size(), 3u);

  auto long_gist = state_with({turn(std::string(300, 'x'), "y"), turn("z", "z")});
  fold_turns_into_gists(long_gist, 1, 8);
  // The request alone overruns the line, so 159 characters and the ellipsis remain and the outcome
  // is lost.
  EXPECT_EQ(long_gist.record.gists[0], std::string(159, 'x') + "\u2026");
}

TEST(TranscriptTest, WritesOnlyTheSectionsThatHaveSomething) {
  auto empty = state_with({});
  EXPECT_EQ(conversation_transcript(empty), std::nullopt);
  empty.record.dropped_turns = 4;
  EXPECT_EQ(conversation_transcript(empty), std::nullopt) << "dropped turns alone carry nothing";

  // Covers both line endings: the '\r' goes, and the final newline adds no empty line.
  auto one = state_with({turn("hi", "line one\r\nline two\n")});
  one.record.policy.newest_answer_chars = 100;
  EXPECT_EQ(conversation_transcript(one),
            "Most recent exchanges:\n  [user] hi\n  [you]\n    line one\n    line two\n");

  Turn failed = turn("do it", "");
  failed.incomplete = true;
  failed.error = "boom";
  Turn stopped = turn("stop", "x");
  stopped.cancelled = true;
  auto mixed = state_with({turn("old", std::string(30, 'o')), failed, stopped});
  mixed.record.gists = {"g1"};
  mixed.record.dropped_turns = 2;
  // Applies to the first turn, whose 30 characters are cut to 10 with a note. The failed turn is
  // an older one too, but its notice is longer than 10 and stays whole, because reply_of returns
  // it before clipping.
  mixed.record.policy.older_answer_chars = 10;
  EXPECT_EQ(conversation_transcript(mixed),
            "Earlier turns (oldest first):\n"
            "  (+2 earlier turns; their conclusions are in the working state)\n"
            "  - g1\n"
            "Most recent exchanges:\n"
            "  [user] old\n"
            "  [you]\n    oooooooooo\u2026\n    (clipped: 10 of 30 characters)\n"
            "  [user] do it\n"
            "  [you] (did not finish: boom)\n"
            "  [user] stop\n"
            "  [you] (cancelled before answering)\n");
}

TEST(TranscriptTest, ShowsTheLastThreePosts) {
  auto state = state_with({});
  // Five posts with three shown hide the first two. The triple blank in "later   note" checks that
  // a message which isn't last is collapsed to one line.
  state.posts = {post(PostKind::result, "one"), post(PostKind::result, "two"), post(PostKind::result, "broke", false),
                 post(PostKind::message, "later   note"), post(PostKind::message, "last")};
  EXPECT_EQ(conversation_transcript(state),
            "Posted in this chat since your last answer, by work it set up:\n"
            "  (+2 earlier posts)\n"
            "  [task \u00b7 Build, failed] broke\n"
            "  [you, later] later note\n"
            "  [you, later] last\n");
}

}  // namespace
}  // namespace qiv::runtime::harness
