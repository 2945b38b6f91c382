// Running a failed task again over a real store: the refusals in their order,
// the requeued task and reopened item, the events, and the hand-off to the
// dispatcher.
#include "qiv/orchestrate/work/retry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/work/settling.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_task;
using testing::task_of;

// The dispatch hook is replaced by one that only notes the task id, so the tests can see the
// hand-off without anything being run.
class Retry : public testing::WorkFixture {
 protected:
  void SetUp() override {
    WorkFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      dispatched_.push_back(task);
      return {};
    };
    reopen_with(hooks);
  }

  // t1 of ada, failed with "boom", working for w-1, in memory and stored.
  TaskRecord failed_task() {
    // Only builds the record; a test hands it to add_task or put_task itself.
    TaskRecord task = task_of("t1", "ada", TaskState::failed);
    task.item = "w-1";
    task.error = "boom";
    task.attempts = 1;
    task.started_ms = 1500;
    task.finished_ms = 2000;
    task.reported = true;
    return task;
  }

  std::vector<std::string> dispatched_;
};

// The task starts with the causes of all five later refusals at once. Each step removes one cause,
// so the message that follows shows which check comes next; a swapped pair of checks would give
// the wrong text.
TEST_F(Retry, RefusalsComeInTheirOrderAndChangeNothing) {
  auto unknown = retry_task(*orch_, "t9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, OrchErrorKind::UnknownTask);

  TaskRecord task = failed_task();
  task.state = TaskState::done;
  task.submission = "s1";
  task.result = "the answer";
  task.run = "r1";
  task.execution_owner = "runtime-2";
  // The test's own process serves as the owner, as it is certain to be running during the check.
  task.pid = static_cast<std::uint32_t>(::getpid());
  task.pid_start = current_process_start();
  // An open task of another agent on the same item, the cause of the last refusal.
  put_task(task_of("t2", "bo", TaskState::running));
  WorkItem w = *item();
  w.tasks = {"t1", "t2"};
  put_item(w);

  // Each step mends the cause of the refusal before it.
  struct Step {
    std::function<void(TaskRecord&)> mend;
    std::string refusal;
  };
  const std::vector<Step> steps = {
      {[](TaskRecord&) {}, "this task already has an answer; restore its saved result instead of repeating the work"},
      {[](TaskRecord& t) { t.result.reset(); }, "retry this step through its automation execution"},
      {[](TaskRecord& t) { t.run.reset(); }, "the task is still finishing; try again when it has stopped"},
      {[](TaskRecord& t) { t.pid.reset(); }, "task t1 is done; only a failed or cancelled task runs again"},
      {[](TaskRecord& t) { t.state = TaskState::failed; },
       "w-1 is being worked on by bo (t2); wait for it or pick another item"},
  };
  // The mends add up, since every step changes the same task: by the last one the result, run and
  // pid are gone and the state is failed.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.refusal);
    step.mend(task);
    add_task(*orch_, task);
    // Called for its side effect of emptying the events gathered so far, so that the check at the
    // end of the step sees only those of the retry.
    event_tags();
    auto retried = retry_task(*orch_, "t1");
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, OrchErrorKind::NotAllowed);
    EXPECT_EQ(retried.error().message, step.refusal);
    EXPECT_EQ(stored_task("t1")->state, task.state);
    // The item's log still has its single line, so no "running t1 again" was added.
    EXPECT_EQ(item()->log.size(), 1u);
    EXPECT_EQ(orch_->tasks().get("t1").value().state, task.state);
    EXPECT_TRUE(event_tags().empty());
  }
  EXPECT_TRUE(dispatched_.empty());

  // The open task is the same agent's: no longer in the way.
  put_task(task_of("t2", "ada", TaskState::running));
  EXPECT_TRUE(retry_task(*orch_, "t1"));
  // One entry, from the retry that succeeded; the refused ones never reached the hook.
  EXPECT_EQ(dispatched_, std::vector<std::string>{"t1"});
}

// The first lookup in retry_task finds the task in memory, but the one on the board state does
// not, and that one decides.
TEST_F(Retry, ATaskKnownOnlyInMemoryIsNoTask) {
  add_task(*orch_, failed_task());
  ASSERT_TRUE(store::store_record_delete(*store_, kTaskRecordKind, "t1"));
  auto retried = retry_task(*orch_, "t1");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind, OrchErrorKind::UnknownTask);
}

TEST_F(Retry, TheTaskIsQueuedAndItsItemReopened) {
  TaskRecord task = failed_task();
  add_task(*orch_, task);
  WorkItem w = *item();
  w.tasks = {"t1"};
  put_item(w);
  ASSERT_TRUE(settle_work(*orch_, task));  // blocks w-1 and remembers the outcome
  // The item is blocked by the settling above; marking it done with a finish time as well gives
  // the retry both fields to clear.
  WorkItem done = *item();
  done.state = WorkState::done;
  done.done_ms = 3000;
  put_item(done);
  event_tags();

  ASSERT_TRUE(retry_task(*orch_, "t1"));

  // The item's event comes first because reopen_item adds it before retry_task adds task_queued.
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  auto* work = std::get_if<ev::Work>(&sent[0].kind);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->by, "ada");
  auto* queued = std::get_if<ev::TaskQueued>(&sent[1].kind);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->task, "t1");
  EXPECT_EQ(queued->reason, "retry");

  auto reopened = item();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->state, WorkState::doing);
  EXPECT_FALSE(reopened->done_ms);
  EXPECT_FALSE(reopened->blocked);
  EXPECT_EQ(reopened->log.back().text, "running t1 again");
  // The item read before came from the store; the orchestrator's own view has to agree with it.
  EXPECT_EQ(orch_->work().item("w-1").value().state, WorkState::doing);
  auto settled = store::store_record_get(*store_, kWorkSettledKind, "w-1/t1");
  // Two levels: the read itself must succeed, and the record it looks for must be absent.
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);

  auto requeued = stored_task("t1");
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->state, TaskState::queued);
  EXPECT_FALSE(requeued->error);
  EXPECT_FALSE(requeued->started_ms);
  EXPECT_FALSE(requeued->finished_ms);
  EXPECT_FALSE(requeued->reported);
  // The retry raises only the limit, from one attempt made to two allowed; the count of attempts
  // is left alone.
  EXPECT_EQ(requeued->attempts, 1u);
  EXPECT_EQ(requeued->max_attempts, 2u);
  {
    EXPECT_EQ(orch_->tasks().get("t1").value().state, TaskState::queued);
    // The orchestrator's memory must have dropped the old finish too, or a watch on the task would
    // report it as finished while it is queued.
    const auto finished = orch_->tasks().finished_watch("t1");
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->current());
  }
  EXPECT_EQ(dispatched_, std::vector<std::string>{"t1"});

  // Failing again with the same text settles anew: a second line.
  TaskRecord again = failed_task();
  put_task(again);
  ASSERT_TRUE(settle_work(*orch_, again));
  auto texts = log_texts(*item());
  // One line comes from the settling before the retry and one from the settling just now. Had the
  // settled record survived the retry, the second would be missing.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "t1 failed: boom"), 2);
  EXPECT_EQ(item()->blocked, "t1 failed: boom");
}

// Starts from cancelled, the other state that may be retried. Raising the largest 32-bit count by
// one would give 0, so the limit must stay where it is. As w-gone is not on the board, no work
// event precedes task_queued.
TEST_F(Retry, AttemptsSaturateAndAGoneItemIsSkipped) {
  TaskRecord task = failed_task();
  task.state = TaskState::cancelled;
  task.item = "w-gone";
  task.attempts = std::numeric_limits<std::uint32_t>::max();
  task.max_attempts = task.attempts;
  add_task(*orch_, task);
  event_tags();
  ASSERT_TRUE(retry_task(*orch_, "t1"));
  EXPECT_EQ(stored_task("t1")->max_attempts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(event_tags(), std::vector<std::string>{"task_queued"});
}

}  // namespace
}  // namespace qiv::orchestrate
