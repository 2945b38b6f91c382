// Boards found by goal, renamed and deleted, and items removed, over a real
// store whose rows are read back with the sqlite3 program.
#include "qiv/orchestrate/work/board_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::orchestrate {
namespace {

using testing::task_of;

// The tests lean on an item `w-1`, "Write the plan", lying on board `b-1` without putting it
// themselves. Reading events with events() or event_tags() also uses them up, so a second read
// shows just what was sent since the first.
class BoardEdits : public testing::WorkFixture {
 protected:
  // One query's rows as the sqlite3 program prints them.
  std::string rows(const std::string& sql) {
    // A separate process opens the database file, so it sees what has been committed and nothing a
    // transaction still holds open.
    const auto r = qiv::testing::run_program("/usr/bin/sqlite3", {(dir_ / "store" / "meta.db").string(), sql});
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // A store error, an absent record and a record that does not decode all come back as none, so a
  // test cannot tell the three apart here.
  std::optional<Board> stored_board(std::string_view id) {
    auto value = store::store_record_get(*store_, kBoardKind, id);
    if (!value || !*value) return std::nullopt;
    auto read = Board::from_value(**value);
    return read ? std::optional(*read) : std::nullopt;
  }

  // WorkItem::make takes no id, so the id is set over the made one afterwards; the tests need
  // fixed ids to compare events and rows with.
  void put_item_on(std::string id, std::string board, std::string title) {
    WorkItem item = WorkItem::make("p1", std::move(board), "user", title);
    item.id = std::move(id);
    put_item(item);
  }
};

TEST_F(BoardEdits, TheSameGoalInOtherBlanksAndCapitalsFindsTheBoardAndWritesNothing) {
  put_board("b-1", "launch plan");
  // `updated_at` is read along with the JSON so that a rewrite of the same content can show up as
  // a difference too.
  const std::string before = rows("SELECT kind, id, updated_at, json FROM records ORDER BY kind, id;");
  // Runs of blanks shrink to one, the outer ones go and capitals are folded, so this goal and the
  // stored one share the key "launch plan".
  auto found = board_for_goal(*orch_, "chat", "  Launch   PLAN ", "c1");
  ASSERT_TRUE(found) << found.error().full_text();
  EXPECT_FALSE(found->created);
  EXPECT_EQ(found->board.id, "b-1");
  // The board answers with its own spelling of the goal, not the one asked for.
  EXPECT_EQ(found->board.goal, "launch plan");
  EXPECT_TRUE(event_tags().empty());
  EXPECT_EQ(rows("SELECT kind, id, updated_at, json FROM records ORDER BY kind, id;"), before);
}

TEST_F(BoardEdits, ALongGoalIsStoredCutAndFoundAgainByTheSameGoal) {
  // The outer blanks must go before the cut: counted in, the two leading ones would leave room for
  // only 118 of the 130 letters.
  const std::string goal = "  " + std::string(130, 'g') + " ";
  auto made = board_for_goal(*orch_, "chat", goal, "c1");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->board.goal, std::string(120, 'g') + "…");
  EXPECT_EQ(made->board.by, "chat");
  EXPECT_EQ(made->board.chat, "c1");
  ASSERT_EQ(stored_board(made->board.id).value_or(Board{}).goal, made->board.goal);
  EXPECT_EQ(event_tags(), std::vector<std::string>{"board"});

  // The lookup key is made from the goal after the same cut, so 130 letters become 120 and "…"
  // again and match the stored board. Keyed on the full 130 letters, each call would add another
  // board.
  auto again = board_for_goal(*orch_, "user", goal, std::nullopt);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->board.id, made->board.id);
  EXPECT_TRUE(event_tags().empty());
  EXPECT_EQ(rows("SELECT count(*) FROM records WHERE kind = 'orch_board';"), "1\n");
  // The row count above speaks for the store; this asks memory, which has to hold the new board as
  // well.
  EXPECT_TRUE(orch_->work().board(made->board.id));
}

TEST_F(BoardEdits, RenamingChecksTheGoalAgainstTheOtherBoardsFirst) {
  put_board("b-1", "launch plan");
  put_board("b-2", "Write docs");
  // The refused rows come first and change nothing, so each one meets the boards as they were put.
  // A refusal quotes the goal exactly as given, double blank and capitals included, although the
  // comparison used its key "write docs".
  const struct {
    const char* id;
    const char* goal;
    const char* refusal;  // none: renamed
  } cases[] = {
      {"b-1", "write  DOCS", "another board has the goal \"write  DOCS\""},
      {"b-9", "Write docs", "another board has the goal \"Write docs\""},  // the goal before the board
      {"b-9", "Fresh", "no board `b-9`"},
      {"b-1", " \t ", "a board needs a goal"},
      {"b-1", "  Launch Plan ", nullptr},  // its own goal in other capitals
  };
  for (const auto& c : cases) {
    auto renamed = rename_board(*orch_, "user", c.id, c.goal);
    if (c.refusal) {
      ASSERT_FALSE(renamed) << c.goal;
      EXPECT_EQ(renamed.error().message, c.refusal);
      // Holds for each refused row because no earlier row has sent anything; the one rename stands
      // last in the table.
      EXPECT_TRUE(event_tags().empty()) << c.goal;
      continue;
    }
    ASSERT_TRUE(renamed) << renamed.error().full_text();
    EXPECT_EQ(renamed->goal, "Launch Plan");
    // The name passed to the call becomes the board's `by`, and the event below carries it too.
    EXPECT_EQ(renamed->by, "user");
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const auto* board = std::get_if<ev::Board>(&sent[0].kind);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->board.goal, "Launch Plan");
    EXPECT_EQ(board->by, "user");
  }
  // The store and memory are checked separately, since a rename has to reach both; `b-2`, whose
  // goal was asked for twice, keeps it.
  EXPECT_EQ(stored_board("b-1").value_or(Board{}).goal, "Launch Plan");
  EXPECT_EQ(stored_board("b-2").value_or(Board{}).goal, "Write docs");
  EXPECT_EQ(orch_->work().board("b-1").value().goal, "Launch Plan");
}

// A renamed board is found by its new goal and no longer by its old one:
// its stored goal key follows the goal.
TEST_F(BoardEdits, ARenamedBoardIsFoundByItsNewGoalOnly) {
  put_board("b-1", "launch plan");
  put_board("b-2", "Write docs");
  // The capital Ä shows that folding goes beyond ASCII: the trimmed goal "Ship ÄRGER  Today" must
  // give the key "ship ärger today".
  ASSERT_TRUE(rename_board(*orch_, "user", "b-1", "  Ship \u00c4RGER  Today "));
  EXPECT_EQ(rows("SELECT json_extract(json, '$.goal_key') FROM records WHERE id = 'b-1';"),
            "ship \u00e4rger today\n");
  auto refused = rename_board(*orch_, "user", "b-2", "ship \u00e4rger TODAY");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "another board has the goal \"ship \u00e4rger TODAY\"");
  auto renamed = board_for_goal(*orch_, "chat", "SHIP \u00e4rger today", std::nullopt);
  ASSERT_TRUE(renamed) << renamed.error().full_text();
  EXPECT_FALSE(renamed->created);
  EXPECT_EQ(renamed->board.id, "b-1");
  // Nothing holds the key "launch plan" after the rename, so this makes a new board instead of
  // finding `b-1` by a stale key.
  auto old_goal = board_for_goal(*orch_, "chat", "Launch Plan", std::nullopt);
  ASSERT_TRUE(old_goal) << old_goal.error().full_text();
  EXPECT_TRUE(old_goal->created);
  EXPECT_NE(old_goal->board.id, "b-1");
  // The new board holds the old goal until it goes; then b-2 may take it.
  EXPECT_FALSE(rename_board(*orch_, "user", "b-2", "LAUNCH  plan"));
  ASSERT_TRUE(remove_board(*orch_, old_goal->board.id));
  auto taken = rename_board(*orch_, "user", "b-2", "LAUNCH  plan");
  ASSERT_TRUE(taken) << taken.error().full_text();
  // The board made for the old goal is gone from the rows, and `b-2` has its key, with the double
  // blank reduced to one.
  EXPECT_EQ(rows("SELECT id, json_extract(json, '$.goal_key') FROM records WHERE kind = 'orch_board' ORDER BY id;"),
            "b-1|ship \u00e4rger today\nb-2|launch plan\n");
}

TEST_F(BoardEdits, ABlankGoalIsRefusedWithoutWaitingForTheStateLock) {
  put_board("b-1", "launch plan");
  // Declared outside the block on purpose. If the wait below fails, the test returns and destroys
  // `held` first, then this future, whose destructor waits for the async task. Declared after
  // `held` in the same block, it would wait for a task that waits for the lock, and the test would
  // hang.
  std::future<std::string> refused;
  {
    // board_change_tx takes this same lock before anything else, so a call that got as far as its
    // change would block until the block ends.
    auto held = orch_->work().writing();
    // Run on another thread, so that a call that does block shows up as a timeout here rather than
    // stopping the test itself.
    refused = std::async(std::launch::async, [&] {
      auto found = board_for_goal(*orch_, "chat", "   ", std::nullopt);
      auto renamed = rename_board(*orch_, "user", "b-1", "");
      return (found ? std::string("found") : found.error().message) + " / " +
             (renamed ? std::string("renamed") : renamed.error().message);
    });
    // Answered while the lock is still held here: the check comes first.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(refused.get(), "a board needs a goal / a board needs a goal");
}

TEST_F(BoardEdits, DeletingABoardRemovesItsItemsFirstAndLeavesTheirTasks) {
  put_board("b-1", "launch plan");
  put_board("b-2", "Other");
  put_item_on("w-2", "b-1", "Second");
  put_item_on("w-3", "b-1", "Third");
  put_item_on("w-4", "b-2", "Elsewhere");
  auto task = task_of("t-1", "ann", TaskState::running);
  // The task names an item that goes with the board, which is the case where a removal might
  // wrongly reach into tasks.
  task.item = "w-1";
  put_task(task);

  auto removed = remove_board(*orch_, "b-1");
  ASSERT_TRUE(removed) << removed.error().full_text();
  EXPECT_EQ(removed->goal, "launch plan");
  auto sent = events();
  // Three items and the board itself: `w-1` from the fixture, `w-2` and `w-3` put above. `w-4` is
  // on `b-2` and must send nothing.
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* gone = std::get_if<ev::WorkRemoved>(&sent[i].kind);
    ASSERT_NE(gone, nullptr) << i;
    items.push_back(gone->item + ":" + gone->title);
  }
  // Sorted because the order among the items is left open; what is fixed is that all three come
  // before the board's own event at index 3.
  std::ranges::sort(items);
  EXPECT_EQ(items, (std::vector<std::string>{"w-1:Write the plan", "w-2:Second", "w-3:Third"}));
  const auto* board = std::get_if<ev::BoardRemoved>(&sent[3].kind);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->board, "b-1");
  EXPECT_EQ(board->goal, "launch plan");

  EXPECT_EQ(rows("SELECT kind, id FROM records WHERE kind IN ('orch_board', 'orch_work', 'orch_task') "
                 "ORDER BY kind, id;"),
            "orch_board|b-2\norch_task|t-1\norch_work|w-4\n");
  EXPECT_EQ(stored_task("t-1").value_or(TaskRecord{}).state, TaskState::running);
  // One copy of memory's boards and items, to show that the removed records left memory as well as
  // the store.
  auto tables = orch_->work().tables();
  EXPECT_FALSE(std::ranges::any_of(tables.boards, [](const Board& b) { return b.id == "b-1"; }));
  EXPECT_EQ(tables.items.size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(tables.items, [](const WorkItem& w) { return w.id == "w-4"; }));
}

TEST_F(BoardEdits, DeletingAnEmptyBoardSendsOnlyItsRemovalAndAMissingOneIsRefused) {
  put_board("b-2", "Empty");
  // The fixture's `w-1` is on `b-1`, so `b-2` has no items and its removal is the one event.
  auto removed = remove_board(*orch_, "b-2");
  ASSERT_TRUE(removed) << removed.error().full_text();
  EXPECT_EQ(event_tags(), std::vector<std::string>{"board_removed"});
  EXPECT_TRUE(item("w-1").has_value());

  // The same id again: the first removal is committed, so the board is now missing, and the
  // refusal sends no event.
  auto missing = remove_board(*orch_, "b-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no board `b-2`");
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(BoardEdits, RemovingAnItemLeavesItsRunningTask) {
  put_board("b-1", "launch plan");
  auto task = task_of("t-1", "ann", TaskState::running);
  // The task goes on naming `w-1` after the item is gone; its state is compared at the end to show
  // the removal did not stop it.
  task.item = "w-1";
  put_task(task);
  auto removed = remove_work_item(*orch_, "w-1");
  ASSERT_TRUE(removed) << removed.error().full_text();
  EXPECT_EQ(removed->title, "Write the plan");
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const auto* gone = std::get_if<ev::WorkRemoved>(&sent[0].kind);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->item, "w-1");
  EXPECT_EQ(gone->title, "Write the plan");
  EXPECT_FALSE(item("w-1").has_value());
  // Memory must lose the item too, or lists would go on showing it.
  EXPECT_FALSE(orch_->work().item("w-1").has_value());
  EXPECT_EQ(stored_task("t-1").value_or(TaskRecord{}).state, TaskState::running);
  EXPECT_EQ(rows("SELECT id FROM records WHERE kind = 'orch_board';"), "b-1\n");

  auto again = remove_work_item(*orch_, "w-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no board item `w-1`");
  EXPECT_TRUE(event_tags().empty());
}

}  // namespace
}  // namespace qiv::orchestrate
