/*
 * Tests the recovery pass on a real store, and below it the rule that decides whether an owner
 * still lives. The fixture writes running calls with chosen process ids and start times, runs the
 * pass and reads the outcome back with raw SQL. The turn tests store a turn beyond the
 * conversation's own turn count, which is what the pass looks for, and check that it ends up
 * counted and carrying the error. The last of them also bounds how many database pages the pass
 * may read beside 3,000 chats.
 */
#include "qiv/runtime/session/interrupted.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/runtime/session/process_liveness.hpp"
#include "qiv/runtime/session/session_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/child_process.hpp"

namespace qiv::runtime::session {
namespace {

using store::testing::RawDb;

class RecoveryTest : public testing::SessionStoreTest {
 protected:

  // Either part of the owner may be absent, for rows that recorded less than both. A failed ASSERT
  // in here leaves only this helper, not the test that called it.
  void running_call(const std::string& id, std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start) {
    Invocation call = Invocation::make("shell.run", RiskTier::read, Json::object());
    call.id = id;
    call.status = InvocationStatus::running;
    call.pid = pid;
    call.pid_start = start;
    ASSERT_TRUE(store::store_invocation_put(*store_, "p1", call));
  }

  // Reads the status column itself, so the check does not depend on how the store turns a row back
  // into a record.
  std::string status_of(const std::string& id) {
    return raw().scalar("SELECT status FROM invocations WHERE id='" + id + "'");
  }

  std::expected<std::uint64_t, RuntimeError> recover() {
    return interrupted_work_recovery(*store_);
  }

};

TEST_F(RecoveryTest, MarksTheCallsWhoseProcessIsGone) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto self_start = current_process_start();
  // The cases below dereference the start time to build a differing one, so the test cannot go on
  // without it.
  ASSERT_TRUE(self_start);
  // A child keeps the pipe ends of the children forked before it, so each
  // is ended before a later one is forked, or after the later one exited.
  qiv::testing::WaitingChild killed;
  // Read while the child still runs: after end() there is no process left to ask for its start
  // time.
  const auto killed_start = process_start_of(killed.pid());
  killed.end();
  qiv::testing::WaitingChild live;
  qiv::testing::WaitingChild zombie;
  const auto live_start = process_start_of(live.pid());
  const auto zombie_start = process_start_of(zombie.pid());
  ASSERT_TRUE(live_start && killed_start && zombie_start);
  // A child that exited but was not waited for keeps its entry in the process table, so its id
  // still exists although it can do no more work. The cases expect it to count as gone, with or
  // without a start time.
  zombie.end_unreaped();

  struct Case {
    const char* id;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start;
    bool marked;
  };
  // A start time one higher stands for a reused id: the process exists, but it is not the one that
  // recorded the call. Where no start was recorded, another live id gets the benefit of the doubt
  // and stays running, while this process's own id is taken for a predecessor's. Eight of the
  // eleven rows are expected to be marked.
  const std::vector<Case> cases = {
      {"own", self, self_start, false},
      {"own-id-other-start", self, *self_start + 1, true},
      {"own-id-no-start", self, std::nullopt, true},
      {"no-pid", std::nullopt, std::nullopt, true},
      {"live-child", live.pid(), live_start, false},
      {"live-child-no-start", live.pid(), std::nullopt, false},
      {"live-id-other-start", live.pid(), *live_start + 1, true},
      {"killed-child", killed.pid(), killed_start, true},
      {"killed-child-no-start", killed.pid(), std::nullopt, true},
      {"ended-unreaped-child", zombie.pid(), zombie_start, true},
      {"ended-unreaped-child-no-start", zombie.pid(), std::nullopt, true},
  };
  // All calls are stored before the one pass, so its count can be compared with the sum over the
  // table and a wrongly marked row shows up in both checks.
  for (const auto& c : cases) running_call(c.id, c.pid, c.start);
  auto marked = recover();
  ASSERT_TRUE(marked) << marked.error().message();
  std::uint64_t want = 0;
  for (const auto& c : cases) {
    want += c.marked ? 1 : 0;
    EXPECT_EQ(status_of(c.id), c.marked ? "failed" : "running") << c.id;
  }
  EXPECT_EQ(*marked, want);
  EXPECT_EQ(raw().scalar("SELECT json_extract(json,'$.error') FROM invocations WHERE id='no-pid'"),
            "interrupted: the process stopped before this call finished");
  // The marked calls are no longer running, and the three left running still have live owners, so
  // the count drops to zero.
  auto again = recover();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u) << "a second pass finds nothing left to mark";
}

TEST_F(RecoveryTest, OpensEachConversationWithAnUncountedTurnOnce) {
  // Stores a conversation whose record counts turn_count turns and gives it `rows` turn rows,
  // indexed from 0. Rows at or past the count are the uncounted ones: 3 and 4 leave the row at
  // index 3 over, 3 and 3 leave none.
  auto put_conversation = [&](const std::string& id, std::uint32_t turn_count, std::uint32_t rows) {
    SessionRecord record = SessionRecord::make(id, "p1", CarryPolicy{}, std::nullopt);
    record.turn_count = turn_count;
    ASSERT_TRUE(store::store_session_insert(*store_, id, "p1", *record.write_json()));
    for (std::uint32_t i = 0; i < rows; ++i) {
      Turn turn = Turn::make(i, "q" + std::to_string(i));
      if (i < turn_count) {
        // A counted turn is made to look finished: complete, and with no owner recorded.
        turn.incomplete = false;
        turn.pid.reset();
        turn.pid_start.reset();
      } else {
        // Recorded by the previous process, which had this very id.
        turn.pid_start = *current_process_start() + 1;
      }
      ASSERT_TRUE(store::testing::put_turn(*store_, id, i, *turn.write_json()));
    }
  };
  put_conversation("open-me", 3, 4);
  put_conversation("leave-me", 3, 3);
  auto marked = recover();
  ASSERT_TRUE(marked) << marked.error().message();
  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='open-me'"), "4");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.error') FROM session_turns WHERE session_id='open-me' AND idx=3"),
            "interrupted: the app stopped before this turn finished");
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='leave-me'"), "3");
  // This is the query the pass itself works from, so an empty answer means the next start has no
  // conversation to open.
  auto listed = store::store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A stop with a turn under way in one chat of 3,000: the next start finds
// that turn and marks it interrupted, reading that chat and not the others,
// and the start after it finds it still marked and nothing else to mark.
TEST_F(RecoveryTest, AStartBesideThousandsOfChatsMarksTheTurnUnderWayAtTheStop) {
  constexpr int kChats = 3000;
  // The template goes in through the store so that the SQL copies below inherit the JSON and
  // columns the store writes, and only the id has to change.
  SessionRecord chat = SessionRecord::make("chat-template", "p1", CarryPolicy{}, std::nullopt);
  chat.turn_count = 2;
  ASSERT_TRUE(store::store_session_insert(*store_, chat.id, "p1", *chat.write_json()));
  {
    RawDb db = raw();
    // The recursion counts i from 0 to 2999, giving chat-0000 to chat-2999. Each gets turns 0 and
    // 1, which agrees with the copied turn_count of 2, so none of them has an uncounted turn. The
    // template is left out of the turn rows and deleted before the commit.
    db.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kChats - 1) +
            ")\n"
            "INSERT INTO sessions(id, project_id, updated_at, json, has_turns, plain) SELECT printf('chat-%04d', i), "
            "project_id, updated_at, json_set(json, '$.id', printf('chat-%04d', i)), has_turns, plain "
            "FROM sessions, n WHERE id = 'chat-template';\n"
            "INSERT INTO session_turns(session_id, idx, json, text_len) SELECT s.id, k.idx, "
            "json_object('index', k.idx, 'input', 'question', 'answer', 'an answer'), 17 FROM sessions s, "
            "(SELECT 0 AS idx UNION ALL SELECT 1) k WHERE s.id <> 'chat-template'; "
            "DELETE FROM sessions WHERE id = 'chat-template'; COMMIT;");
  }
  // A first start settles what the home held before.
  auto settled = recover();
  ASSERT_TRUE(settled) << settled.error().message();

  // The chat with a turn under way: two turns counted, the third written by
  // the process that stopped.
  Turn turn = Turn::make(2, "the question under way");
  // Index 2 is the first one past the two counted turns, and the shifted start time keeps this
  // test's own live process from passing for the turn's owner.
  turn.pid_start = *current_process_start() + 1;
  ASSERT_TRUE(store::testing::put_turn(*store_, "chat-1234", 2, *turn.write_json()));

  // Releases the store and opens it again before each pass, as a new start would, and counts only
  // the pages read during the pass, not those of opening.
  auto start = [&]() -> std::expected<std::uint64_t, RuntimeError> {
    store_.reset();
    auto opened = store::store_open(tmp_ / "root");
    if (!opened) return std::unexpected(RuntimeError::from_store(opened.error()));
    store_ = *opened;
    std::expected<std::uint64_t, RuntimeError> marked = 0;
    const int pages = store::testing::pages_read(*store_, [&] { marked = recover(); });
    // The chat's row, its turns and what marking them writes (32 pages, then
    // 17), where reading every chat read 562.
    EXPECT_LE(pages, 80) << "the start's recovery read " << pages << " pages beside " << kChats << " chats";
    return marked;
  };
  // The first round settles the turn and the second must leave it as it was: a count of 3 rather
  // than 4, with the same error.
  for (int next = 0; next < 2; ++next) {
    SCOPED_TRACE(next == 0 ? "the start after the stop" : "the start after that");
    auto marked = start();
    ASSERT_TRUE(marked) << marked.error().message();
    RawDb db = raw();
    EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.turn_count') FROM sessions WHERE id='chat-1234'"), "3");
    EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.error') FROM session_turns WHERE session_id='chat-1234' AND idx=2"),
              "interrupted: the app stopped before this turn finished");
    // Exactly one chat differs from the count of 2 they all began with, so the pass changed the
    // count of no other chat.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sessions WHERE json_extract(json,'$.turn_count') <> 2"), "1");
    auto listed = store::store_sessions_with_interrupted_turns(*store_);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
}

TEST(ProcessLivenessTest, OwnIdsAndOtherIds) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(process_alive(self));
  // To a POSIX signal probe, 0 means the caller's own process group rather than a process, so this
  // id needs an answer of its own.
  EXPECT_FALSE(process_alive(0));
  EXPECT_TRUE(process_alive(1)) << "a process this one may not signal still exists";
  // This call and the next differ only in at_start: without a start time, the own id means this
  // process during a run and a predecessor at start-up.
  EXPECT_TRUE(work_owner_alive(self, std::nullopt, false));
  EXPECT_FALSE(work_owner_alive(self, std::nullopt, true));
  EXPECT_TRUE(work_owner_alive(self, current_process_start(), true));
  EXPECT_FALSE(work_owner_alive(std::nullopt, std::nullopt, false));
}

}  // namespace
}  // namespace qiv::runtime::session
