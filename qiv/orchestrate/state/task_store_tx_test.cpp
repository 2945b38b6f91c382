// Claiming a stored task and saving an automation step's result, against a
// real store.
#include "qiv/orchestrate/state/task_store_tx.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// What the record says of its claimer: nothing, this live test process, the same pid with another
// start, or a pid without its start.
enum class Owner { none, alive, reused_pid, dead_stamp_missing };

// Writes records straight into the store, past the orchestrator, so a test can set up states left
// by another process.
class TaskStoreTx : public ExecFixture {
 protected:
  void put(const TaskRecord& task) {
    ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, task.id, "p1", task.write_json()));
  }
  void put_result(std::string_view task, const Json& value) {
    ASSERT_TRUE(store::store_record_put(*store_, kWorkResultKind, task, "p1", value));
  }
  // Uses the test's own pid, the one process certain to be alive, and spoils the start stamp for
  // the cases that must count as dead.
  TaskRecord owned(std::string id, TaskState state, Owner owner) {
    auto task = task_of(std::move(id), "a", state);
    if (owner == Owner::none) return task;
    task.execution_owner = "runtime-2";
    task.pid = current_process_id();
    task.pid_start = current_process_start();
    // The same pid with another start stamp is a later process that got it.
    if (owner == Owner::reused_pid) task.pid_start = *task.pid_start + 1;
    if (owner == Owner::dead_stamp_missing) task.pid_start.reset();
    return task;
  }
};

// Each row gives state, claimer and saved result, then whether the claim succeeds and the state
// after it. Failed with a saved result and a reused pid is claimed and becomes queued; failed
// without one is left alone.
TEST_F(TaskStoreTx, ClaimTakesOnlyTasksNoLiveProcessHolds) {
  auto orch = open_exec();
  // The rows with a live or reused pid need a real start stamp: owned() adds 1 to it for the
  // reused one.
  ASSERT_TRUE(current_process_start());
  struct Case {
    const char* name;
    TaskState state;
    Owner owner;
    bool saved;
    bool claimed;
    TaskState after;
  };
  const Case cases[] = {
      {"done never changes", TaskState::done, Owner::none, true, false, TaskState::done},
      {"running, process alive", TaskState::running, Owner::alive, false, false, TaskState::running},
      {"running, pid reused", TaskState::running, Owner::reused_pid, false, true, TaskState::running},
      {"running, no start stamp", TaskState::running, Owner::dead_stamp_missing, false, true, TaskState::running},
      {"queued, never claimed", TaskState::queued, Owner::none, false, true, TaskState::queued},
      {"failed with a saved result", TaskState::failed, Owner::reused_pid, true, true, TaskState::queued},
      {"cancelled with a saved result", TaskState::cancelled, Owner::none, true, true, TaskState::queued},
      {"failed without one", TaskState::failed, Owner::none, false, false, TaskState::failed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each row keeps its task and saved result apart from those of the others.
    const std::string id = "t-" + std::to_string(++n);
    const auto before = owned(id, c.state, c.owner);
    put(before);
    if (c.saved) put_result(id, Json::object({{"answer", "kept"}}));
    auto claim = store_claim_task_tx(*orch, id);
    ASSERT_TRUE(claim) << claim.error().full_text();
    EXPECT_EQ(claim->claimed, c.claimed);
    EXPECT_EQ(claim->task.state, c.after);
    // Read back from the store, since the returned task alone would not show that the claim was
    // written.
    auto stored = stored_task(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, c.after);
    // A claim replaces owner, pid and start together; a refused one must leave the earlier stamp
    // as it was.
    if (c.claimed) {
      EXPECT_EQ(stored->execution_owner, orch->owner_id());
      EXPECT_EQ(stored->pid, current_process_id());
      EXPECT_EQ(stored->pid_start, current_process_start());
    } else {
      EXPECT_EQ(stored->execution_owner, before.execution_owner);
      EXPECT_EQ(stored->pid_start, before.pid_start);
    }
  }
  auto missing = store_claim_task_tx(*orch, "t-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "no task `t-none`");
}

// Starts from a running task t-1 that this runtime owns, tied to the run ar-1.
class SaveWorkResult : public TaskStoreTx {
 protected:
  void SetUp() override {
    // The base comes first: the store it sets up is needed by the lines below.
    TaskStoreTx::SetUp();
    orch_ = open_exec();
    auto task = task_of("t-1", "a", TaskState::running);
    task.conversation = "c-1";
    task.execution_owner = orch_->owner_id();
    task.run = "ar-1";
    put(task);
    orchestrate::Run run;
    run.id = "ar-1";
    run.project = "p1";
    run.output = Output{"before", {}};
    // The first step names another task, so the search has to look past it to find t-1 in the
    // second.
    StepExecution other;
    other.id = "s0";
    other.receipt = "t-9";
    StepExecution mine;
    mine.id = "s1";
    mine.receipt = "t-1";
    run.steps = {other, mine};
    // Kept so that tests can alter the run and store it again, or compare it with what is read
    // back.
    run_ = run;
    put_run(run);
  }
  void put_run(const orchestrate::Run& run) {
    ASSERT_TRUE(store::store_record_put(*store_, kRunKind, run.id, "p1", rec::write_value(run)));
  }
  WorkResultSave save(std::string answer, Json metrics_steps = 3) {
    SavedResult result;
    result.conversation = "c-1";
    result.input = "go";
    result.answer = answer;
    auto json = rec::write_value(result);
    // Overwrites one number in the written form, so two results can be alike in everything but 3
    // against 3.0.
    json["steps"] = std::move(metrics_steps);
    return {"t-1", result, json, std::move(answer)};
  }
  // Reads the stored run without checking that it is there, so ar-1 has to exist.
  std::string run_output() {
    auto value = store::store_record_get(*store_, kRunKind, "ar-1");
    return rec::read<orchestrate::Run>(**value)->output.text;
  }
  std::shared_ptr<Orchestrator> orch_;
  orchestrate::Run run_;
};

// One save, one equal repeat, then two that differ, by number kind and by answer. Both of these
// are refused.
TEST_F(SaveWorkResult, SavesOnceAndHandsTheAnswerToTheRun) {
  ASSERT_TRUE(store_save_work_result_tx(*orch_, save("the answer")));
  EXPECT_EQ(run_output(), "the answer");
  ASSERT_TRUE(store_save_work_result_tx(*orch_, save("the answer")));  // the same again: accepted

  // 3 and 3.0 are different saved values.
  auto differs = store_save_work_result_tx(*orch_, save("the answer", 3.0));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().full_text(), kOtherSavedResult);
  auto other = store_save_work_result_tx(*orch_, save("another"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full_text(), kOtherSavedResult);
  // The refusals came before the run was touched, so the first answer is still its output.
  EXPECT_EQ(run_output(), "the answer");
}

TEST_F(SaveWorkResult, LeavesTheRunWhenTheAnswerIsEmptyOrNoStepNamesTheTask) {
  ASSERT_TRUE(store_save_work_result_tx(*orch_, save("")));
  EXPECT_EQ(run_output(), "before");

  // Removes the step that names t-1, leaving the one for t-9.
  run_.steps.pop_back();
  put_run(run_);
  // The first save stored a result with an empty answer. Left there, it would have the next save
  // refused as a different result before the run is looked at.
  ASSERT_TRUE(store::store_record_delete(*store_, kWorkResultKind, "t-1"));
  ASSERT_TRUE(store_save_work_result_tx(*orch_, save("an answer")));
  EXPECT_EQ(run_output(), "before");
}

TEST_F(SaveWorkResult, RefusesWhatThisRuntimeDoesNotOwnAndRollsBack) {
  auto s = save("x");
  // The owner still matches, so the conversation alone causes the refusal.
  s.result.conversation = "c-2";
  auto refused = store_save_work_result_tx(*orch_, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), kNotResultOwner);

  auto task = *stored_task("t-1");
  // Points the task at a run that is not stored. Its owner and conversation are right, so the
  // result is inserted before the missing run is noticed.
  task.run = "ar-gone";
  put(task);
  auto no_run = store_save_work_result_tx(*orch_, save("x"));
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error().full_text(), "the execution is unavailable");
  // The failed transaction left no result behind.
  EXPECT_FALSE(*store::store_record_get(*store_, kWorkResultKind, "t-1"));

  auto unknown = save("x");
  unknown.task = "t-none";
  EXPECT_EQ(store_save_work_result_tx(*orch_, unknown).error().full_text(), "no task `t-none`");
}

TEST_F(SaveWorkResult, ARunTasksTurnReadsItsStoredRunAndTask) {
  auto read = store_read_run_and_task_tx(*orch_, "ar-1", "t-1");
  ASSERT_TRUE(read) << read.error().full_text();
  // Compared in written form, which covers all the fields that are stored.
  EXPECT_EQ(rec::write_value(read->first), rec::write_value(run_));
  EXPECT_EQ(read->second.id, "t-1");
  EXPECT_EQ(read->second.run, "ar-1");

  EXPECT_EQ(store_read_run_and_task_tx(*orch_, "ar-1", "t-none").error().full_text(), "no task `t-none`");
  ASSERT_TRUE(store::store_record_delete(*store_, kRunKind, "ar-1"));
  // A deleted run and one that never existed give the same refusal. The task is still stored, so
  // the error can come from the run alone.
  for (const char* id : {"ar-1", "ar-never"}) {
    auto missing = store_read_run_and_task_tx(*orch_, id, "t-1");
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().full_text(), kRunUnavailable);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
