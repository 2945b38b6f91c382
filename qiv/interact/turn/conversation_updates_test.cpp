/*
 * Checks the reference parser and the conversation changes against a real store call path, using
 * the shared fixture's conversation "c1" and its project. Tests that change something look at both
 * sides where it matters: the record in memory and what the store gives back. The parser and
 * require_work_conversation need no store, so they run as plain tests.
 */
#include "qiv/interact/turn/conversation_updates.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::interact {
namespace {

using ConversationUpdates = testing::ConversationFixture;

// Builds n distinct valid references, because duplicates would collapse and never reach the limit.
// The two numbers together keep them apart: i = 0 gives "aaaaaaa10b0", i = 10 gives "aaaaaaa10b1"
// and i = 32 gives "aaaaaaa12b3", each 11 hex digits.
std::string refs(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += " art:" + std::string(7, 'a') + std::to_string(10 + i % 10) + "b" +
                                               std::to_string(i / 10);
  return text;
}

TEST(Attachments, References) {
  struct Case {
    std::string message;
    std::vector<std::string> want;
  };
  const std::string h64(64, 'a');
  // The cases sit on the length bounds: 7 digits are too few, 64 are taken whole, and 65 give no
  // reference at all rather than the first 64. A repeated reference is returned once, and upper
  // case is kept as written.
  for (const auto& c : {Case{"art:abcdef1", {}}, Case{"art:abcdef12 and art:abcdef12", {"abcdef12"}},
                        Case{"see art:" + h64 + " here", {h64}}, Case{"art:" + h64 + "b", {}},
                        Case{"art:ABCDEF12, art:0123456789", {"ABCDEF12", "0123456789"}}}) {
    auto got = attachments_limit_check(c.message);
    ASSERT_TRUE(got) << c.message;
    EXPECT_EQ(*got, c.want) << c.message;
  }
  auto at32 = attachments_limit_check(refs(32));
  ASSERT_TRUE(at32);
  EXPECT_EQ(at32->size(), 32u);
  auto at33 = attachments_limit_check(refs(33));
  ASSERT_FALSE(at33);
  EXPECT_EQ(at33.error().message(), "pass at most 32 files in one message");
}

TEST_F(ConversationUpdates, WithoutAnExecutionScopeNothingIsCheckedOrCopied) {
  // 40 references are over the limit, so success shows that the call returned before reading the
  // message.
  EXPECT_TRUE(conversation_bring_attachments(conversation_, refs(40)));
}

TEST_F(ConversationUpdates, ApplyMode) {
  auto& record = conversation_.record();
  const auto mode = record.execution_mode;
  const auto revision = record.execution_mode_revision;
  // Asking for the current mode leaves the revision alone, which is why the last step can still
  // use the same one.
  auto same = conversation_apply_mode(conversation_, revision, mode);
  ASSERT_TRUE(same);
  EXPECT_EQ(record.execution_mode_revision, revision);

  // The mode is again the current one, so only the revision check can refuse this call.
  auto stale = conversation_apply_mode(conversation_, revision + 5, mode);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the execution mode changed in another window");

  // Needs a starting mode other than plan, or the revision would not rise.
  ASSERT_TRUE(conversation_apply_mode(conversation_, revision, ExecutionMode::plan));
  EXPECT_EQ(record.execution_mode, ExecutionMode::plan);
  EXPECT_EQ(record.execution_mode_revision, revision + 1);
  // Read back from the store, since the checks above see only the record in memory.
  auto stored = store::store_session_get(*store_, "c1");
  ASSERT_TRUE(stored && *stored);
  auto read = SessionRecord::from_json(**stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->execution_mode, ExecutionMode::plan);
  EXPECT_EQ(read->execution_mode_revision, revision + 1);
}

TEST_F(ConversationUpdates, NewPostsAreTheOldestThousandAfterTheLastRead) {
  Post post{.from = "ann", .title = "t", .text = "x", .ok = true, .at = Timestamp::now(), .after = std::nullopt,
            .work = std::nullopt, .kind = PostKind::result};
  auto value = post.write_json();
  ASSERT_TRUE(value);
  const auto stream = store::session_posts_stream("c1");
  // The posts are identical, so only seq tells them apart. With 10 read, 1490 are left, more than
  // one load takes, and the first one loaded must be 11.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(store::store_event_append(*store_, stream, *value));
  conversation_.record().posts_read = 10;
  ASSERT_TRUE(conversation_load_new_posts(conversation_));
  ASSERT_EQ(conversation_.session.posts.size(), 1000u);
  EXPECT_EQ(conversation_.session.posts.front().seq, 11);
  EXPECT_EQ(conversation_.record().posts_read, 10u);
}

TEST_F(ConversationUpdates, AFailedTurnIsRecordedIncompleteWithItsError) {
  // Set on the running state because the failed turn takes its steering from there, not from an
  // argument.
  conversation_.running.steered = {"also this"};
  ASSERT_TRUE(conversation_record_failed_turn(conversation_, "hello", "boom"));
  EXPECT_EQ(conversation_.record().turn_count, 1u);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  const auto& turn = turns->front();
  EXPECT_EQ(turn["error"], "boom");
  EXPECT_EQ(turn["incomplete"], true);
  EXPECT_EQ(turn["steered"], Json::array({"also this"}));
}

TEST_F(ConversationUpdates, ANewConversationCarriesTheDefaultPolicy) {
  auto made = runtime::session::session_record_insert(*store_, "c2", project_.id, CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  const auto& p = made->record.policy;
  // Pins the defaults of CarryPolicy in one comparison; both tuples must list the fields in the
  // same order, and a changed default has to be changed here too.
  EXPECT_EQ(std::tuple(p.recent_turns, p.input_chars, p.answer_chars, p.newest_answer_chars, p.older_answer_chars,
                       p.max_gists, p.gist_chars),
            std::tuple(3u, 300u, 500u, 4000u, 2000u, 8u, 160u));
  EXPECT_EQ(made->record.execution_mode, ExecutionMode::auto_);
  auto stored = store::store_session_get(*store_, "c2");
  ASSERT_TRUE(stored && *stored);
}

TEST(RequireWorkConversation, None) {
  // The type is spelled out because T cannot be deduced from std::nullopt, nor from a plain int
  // below.
  EXPECT_EQ(require_work_conversation<int>(std::nullopt).error().message, "the work conversation was deleted");
  EXPECT_EQ(require_work_conversation<int>(3).value(), 3);
}

}  // namespace
}  // namespace qiv::interact
