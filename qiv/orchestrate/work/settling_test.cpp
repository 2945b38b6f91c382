// Settling a finished task into its work item over a real store: each outcome
// against each column, open siblings, the settled record, and writing once.
#include "qiv/orchestrate/work/settling.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/orchestrate/state/work.hpp"

namespace qiv::orchestrate {
namespace {

using testing::task_of;

// Tests settle task t1 into the fixture's item w-1. That item starts with a single log line,
// "added it", so a log of size 1 means nothing was settled and 2 means one outcome was applied.
class Settling : public testing::WorkFixture {
 protected:
  // w-1 in `column`, listing t1 and, when given, a sibling t2 in `sibling`.
  void arrange(WorkState column, std::optional<TaskState> sibling = std::nullopt) {
    // Starts from the stored item, so its log and other fields are kept and only the column and
    // task list change.
    WorkItem w = *item();
    w.state = column;
    // Keeps a done item consistent: the table test expects done_ms exactly when the item ends up
    // done, also for items that were done before.
    if (column == WorkState::done) w.done_ms = 5;
    w.tasks = {"t1"};
    if (sibling) {
      // The sibling must be stored as well as listed, because ids without a stored task do not
      // count as open.
      put_task(task_of("t2", "bo", *sibling));
      w.tasks.push_back("t2");
    }
    put_item(w);
  }

  TaskRecord ended(TaskState state, std::optional<std::string> result = std::nullopt,
                   std::optional<std::string> error = std::nullopt) {
    TaskRecord task = task_of("t1", "ada", state);
    task.item = "w-1";
    task.result = std::move(result);
    task.error = std::move(error);
    // A fixed time makes the fingerprint repeatable: the same state, result and error give an
    // equal one on each call.
    task.finished_ms = 2000;
    put_task(task);
    return task;
  }

  // All table cases share the id "w-1/t1". The cancelled cases even have equal fingerprints, so
  // without this deletion the second of them would be taken as settled already and change nothing.
  void forget_settled() {
    in_txn([](store::StoreTxn& tx) {
      ASSERT_TRUE(store::store_tx_record_delete_scoped(tx, kWorkSettledKind, "w-1/t1"));
    });
  }

  std::optional<Json> settled_record() {
    auto value = store::store_record_get(*store_, kWorkSettledKind, "w-1/t1");
    // A failed read and an absent record both come out as nullopt.
    return value && *value ? std::optional(**value) : std::nullopt;
  }
};

TEST_F(Settling, EachOutcomeMovesTheItemAsItsColumnAllows) {
  const std::string long_error(250, 'x');
  struct Case {
    std::string name;
    WorkState column;
    std::optional<TaskState> sibling;
    TaskState end;
    std::optional<std::string> result, error;
    WorkState after;
    std::optional<std::string> blocked;
    std::string line;
  };
  // The rows pair each outcome with a column and, in some, a sibling. A running or queued sibling
  // holds the item in its column, while a failed one counts as ended and lets it become done. A
  // failure blocks the item even beside an open sibling, but never a done one. The long error
  // shows the cut: 250 characters become 200 and an ellipsis, in the block and the log line alike.
  const std::vector<Case> cases = {
      {"done", WorkState::doing, {}, TaskState::done, "  all written  ", {}, WorkState::done, {},
       "finished t1: all written"},
      {"done with no result", WorkState::todo, {}, TaskState::done, {}, {}, WorkState::done, {}, "finished t1:"},  // the log step trims
      {"done beside a running sibling", WorkState::doing, TaskState::running, TaskState::done, "ok", {},
       WorkState::doing, {}, "finished t1: ok"},
      {"done beside a finished sibling", WorkState::doing, TaskState::failed, TaskState::done, "ok", {},
       WorkState::done, {}, "finished t1: ok"},
      {"failed with no error", WorkState::doing, {}, TaskState::failed, {}, {}, WorkState::doing,
       "t1 failed: no reason given", "t1 failed: no reason given"},
      {"failed beside a running sibling", WorkState::todo, TaskState::running, TaskState::failed, {}, "boom",
       WorkState::todo, "t1 failed: boom", "t1 failed: boom"},
      {"failed at length", WorkState::doing, {}, TaskState::failed, {}, long_error, WorkState::doing,
       "t1 failed: " + std::string(200, 'x') + "…", "t1 failed: " + std::string(200, 'x') + "…"},
      {"failed when done", WorkState::done, {}, TaskState::failed, {}, "boom", WorkState::done, {},
       "t1 failed: boom"},
      {"cancelled while doing", WorkState::doing, {}, TaskState::cancelled, {}, {}, WorkState::todo, {},
       "t1 was cancelled"},
      {"cancelled beside a queued sibling", WorkState::doing, TaskState::queued, TaskState::cancelled, {}, {},
       WorkState::doing, {}, "t1 was cancelled"},
      {"cancelled in to do", WorkState::todo, {}, TaskState::cancelled, {}, {}, WorkState::todo, {},
       "t1 was cancelled"},
      {"cancelled when done", WorkState::done, {}, TaskState::cancelled, {}, {}, WorkState::done, {},
       "t1 was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites w-1 with a new item, so no block, done time or log line of the previous case is
    // carried over.
    WorkItem fresh = WorkItem::make("p1", "b-1", "user", "Write the plan");
    fresh.id = "w-1";
    put_item(fresh);
    arrange(c.column, c.sibling);
    const TaskRecord task = ended(c.end, c.result, c.error);
    forget_settled();
    // Called only to take out the events queued so far, so that the single event expected below is
    // the one from settling.
    event_tags();
    ASSERT_TRUE(settle_work(*orch_, task));
    auto stored = item();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, c.after);
    EXPECT_EQ(stored->blocked, c.blocked);
    EXPECT_EQ(stored->done_ms.has_value(), c.after == WorkState::done);
    // One line from making the item and one from settling.
    EXPECT_EQ(stored->log.size(), 2u);
    EXPECT_EQ(stored->log.back().text, c.line);
    EXPECT_EQ(stored->log.back().by, "ada");
    EXPECT_EQ(settled_record(), work_settled_fingerprint(task));
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    auto* work = std::get_if<ev::Work>(&sent[0].kind);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->by, "ada");
    EXPECT_EQ(work->item.state, c.after);
    // The board in memory must show the same line as the stored item read above.
    EXPECT_EQ(orch_->work().item("w-1").value().log.back().text, c.line);
  }
}

TEST_F(Settling, TheSameOutcomeSettlesOnceAndANewOneAgain) {
  arrange(WorkState::doing);
  TaskRecord task = ended(TaskState::failed, {}, "boom");
  ASSERT_TRUE(settle_work(*orch_, task));
  // Nothing changed since the first call, so the fingerprint equals the settled record and the
  // call succeeds without writing.
  ASSERT_TRUE(settle_work(*orch_, task));
  auto once = item();
  ASSERT_TRUE(once);
  EXPECT_EQ(log_texts(*once), (std::vector<std::string>{"added it", "t1 failed: boom"}));
  // Two calls, one event: the skipped settling announces nothing.
  EXPECT_EQ(event_tags(), std::vector<std::string>{"work"});

  // A record of an earlier outcome, never deleted: the present one is applied
  // and the record overwritten.
  task = ended(TaskState::done, "fixed");
  ASSERT_TRUE(settle_work(*orch_, task));
  auto again = item();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->log.back().text, "finished t1: fixed");
  EXPECT_EQ(again->state, WorkState::done);
  // The block "t1 failed: boom" from the first outcome is cleared when the item becomes done.
  EXPECT_FALSE(again->blocked);
  EXPECT_EQ(settled_record(), work_settled_fingerprint(task));
}

TEST_F(Settling, TheStoredTaskDecidesNotTheCallersCopy) {
  arrange(WorkState::doing);
  TaskRecord task = ended(TaskState::running);
  task.state = TaskState::done;  // the caller's copy is ahead of the store
  ASSERT_TRUE(settle_work(*orch_, task));
  // Never stored, so the lookup by id finds nothing and the call ends without an error.
  TaskRecord gone = task_of("t-gone", "ada", TaskState::done);
  gone.item = "w-1";
  ASSERT_TRUE(settle_work(*orch_, gone));
  // Stored but without an item, so settle_work returns before it opens a transaction.
  TaskRecord free = task_of("t-free", "ada", TaskState::done);
  put_task(free);
  ASSERT_TRUE(settle_work(*orch_, free));
  EXPECT_EQ(item()->log.size(), 1u);
  EXPECT_FALSE(settled_record());
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(Settling, AnItemRunByAnAutomationIsLeftToIt) {
  WorkItem w = *item();
  // The item does not list t1, but settling follows the task's own item field, so it still reaches
  // w-1 and stops at the run.
  w.run = "r1";
  put_item(w);
  ASSERT_TRUE(settle_work(*orch_, ended(TaskState::failed, {}, "boom")));
  EXPECT_EQ(item()->log.size(), 1u);
  EXPECT_FALSE(item()->blocked);
  EXPECT_FALSE(settled_record());
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(Settling, AFailedWriteChangesNothing) {
  arrange(WorkState::doing);
  const TaskRecord task = ended(TaskState::done, "ok");
  // The settled record is written after the item, so refusing it makes the transaction fail with
  // the item already written. That write has to be rolled back.
  exec("CREATE TRIGGER refuse_settled BEFORE INSERT ON records WHEN NEW.kind = 'orch_work_settled' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto settled = settle_work(*orch_, task);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(item()->state, WorkState::doing);
  EXPECT_EQ(item()->log.size(), 1u);
  {
    // The board in memory must not run ahead of the store after the rollback.
    EXPECT_EQ(orch_->work().item("w-1").value().state, WorkState::doing);
    EXPECT_EQ(orch_->work().item("w-1").value().log.size(), 1u);
  }
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(Settling, TheHooksSettleWork) {
  const OpeningHooks hooks = with_work_settling({});
  ASSERT_TRUE(hooks.settle_work);
  arrange(WorkState::doing);
  ASSERT_TRUE(hooks.settle_work(*orch_, ended(TaskState::done, "ok")));
  EXPECT_EQ(item()->state, WorkState::done);
}

TEST_F(Settling, FinishingATaskSettlesItsItemAndOutlivesAFailedSettling) {
  // Opens an orchestrator of its own, because the hooks are handed over in the config and
  // finish_task has to find settle_work there.
  auto c = config();
  c.hooks = std::make_shared<OpeningHooks>(with_work_settling({}));
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  auto orch = std::move(*opened);
  arrange(WorkState::doing);
  TaskRecord task = task_of("t1", "ada", TaskState::running);
  task.item = "w-1";
  testing::add_task(*orch, task);
  finish_task(*orch, "t1", RunOutcome{"all done", std::nullopt, std::nullopt, TaskState::done}, TaskRunServices{});
  EXPECT_EQ(item()->state, WorkState::done);
  EXPECT_EQ(item()->log.back().text, "finished t1: all done");

  // Capturing starts after t1 has settled, so the log text checked below comes from t2.
  testing::LogCapture log;
  task.id = "t2";
  testing::add_task(*orch, task);
  // Installed only now, since t1 had to settle through the same insert.
  exec("CREATE TRIGGER refuse_settled BEFORE INSERT ON records WHEN NEW.kind = 'orch_work_settled' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  finish_task(*orch, "t2", RunOutcome{"again", std::nullopt, std::nullopt, TaskState::done}, TaskRunServices{});
  // The task's end is kept although settling failed; the failure only shows in the log.
  EXPECT_EQ(stored_task("t2")->state, TaskState::done);
  EXPECT_NE(log.text().find("could not update its work item"), std::string::npos);
}

}  // namespace
}  // namespace qiv::orchestrate
