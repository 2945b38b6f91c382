// The run of a ready task through the dispatcher (a task worker over a real
// store, turns scripted): retained results used, kept or unreadable, the
// work lane closed, a gone submission, and the recovery and work-scope steps
// on their own.
#include "qiv/orchestrate/execution/ready_task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/execution/retained_result.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/work/retry.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

class ReadyTask : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    // c1 holds work item w-1's work; c-chat is a plain chat.
    auto work = runtime::session::session_record_insert(*store_, "c1", "p1", CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(work);
    work->record.work_item = "w-1";
    ASSERT_TRUE(store::store_session_put(*store_, "c1", "p1", *work->record.write_json()));
    ASSERT_TRUE(runtime::session::session_record_insert(*store_, "c-chat", "p1", CarryPolicy{}, std::nullopt));
    services_.turn = [this](Orchestrator&, const TurnRequest&) {
      ++turns_;
      return TurnOutcome::answered("ran");
    };
    worker_ = std::make_shared<TaskWorker>(threads_, services_);
    ASSERT_NO_FATAL_FAILURE(reopen(worker_));
  }

  // Opens the orchestrator (again) over the same store with agent x, its
  // ready tasks run by `worker` and `release` among its owner releases.
  void reopen(std::shared_ptr<TaskWorker> worker, OwnerRelease release = {}) {
    auto c = config();
    c.models = models_;
    c.runtime_stop = runtime_stop_;
    c.threads = &threads_;
    c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, std::move(worker)));
    if (release) c.agent_settings.owner_releases.push_back(std::move(release));
    orch_.reset();
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    add_agent(*orch_, agent_of("x"));
  }

  void TearDown() override {
    threads_.shutdown();
    ExecFixture::TearDown();
  }

  // Task t1 of x in conversation c1, admitted as submission wr-1 for w-1.
  void work_task(bool with_parent = false) {
    TaskRecord task = task_of("t1", "x");
    task.conversation = "c1";
    task.submission = "wr-1";
    add_task(*orch_, task);
    Submission s;
    s.receipt.id = "wr-1";
    s.receipt.project = "p1";
    s.receipt.conversation = "c1";
    s.receipt.work = "w-1";
    s.receipt.task = "t1";
    if (with_parent) s.receipt.parent = WorkRunRef{TaskRunRef{"t0"}};
    s.target = AgentTarget{"x"};
    auto value = s.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_record_put(*store_, kSubmissionKind, "wr-1", "p1", *value));
  }

  SavedResult saved(std::uint32_t index = 0) {
    SavedResult r;
    r.conversation = "c1";
    r.index = index;
    r.input = "the question";
    r.answer = "the answer";
    return r;
  }

  void retain(const Json& value) { ASSERT_TRUE(store::store_record_put(*store_, kWorkResultKind, "t1", "p1", value)); }

  // Dispatches t1 and waits until its job has ended.
  TaskRecord run_to_end() {
    EXPECT_TRUE(orch_->hooks()->dispatch_ready(*orch_, "t1"));
    auto end = wait_task_end(*orch_, "t1");
    EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
    threads_.shutdown();  // the job's last steps follow the task's end
    auto stored = stored_task("t1");
    return stored ? *stored : TaskRecord{};
  }

  bool retained_kept() {
    auto value = store::store_record_get(*store_, kWorkResultKind, "t1");
    EXPECT_TRUE(value);
    return value && *value;
  }

  std::uint32_t turn_count() {
    auto value = store::store_session_get(*store_, "c1");
    if (!value || !*value) return 0;
    auto record = SessionRecord::from_json(**value);
    return record ? record->turn_count : 0;
  }

  ThreadSet threads_;
  TaskRunServices services_;
  std::shared_ptr<TaskWorker> worker_;
  std::shared_ptr<Orchestrator> orch_;
  std::atomic<int> turns_{0};
};

TEST_F(ReadyTask, ARetainedAnswerEndsTheTaskWithoutARunAndIsThenDeleted) {
  work_task();
  retain(rec::write_value(saved()));
  TaskRecord end = run_to_end();
  EXPECT_EQ(end.state, TaskState::done);
  EXPECT_EQ(end.result, "the answer");
  EXPECT_EQ(turns_, 0);
  EXPECT_EQ(turn_count(), 1u) << "the saved turn was added to its conversation";
  EXPECT_FALSE(retained_kept());
  auto lanes = models_->lanes();
  EXPECT_NE(std::ranges::find(lanes, "close p1/work/w-1/x"), lanes.end());
}

TEST_F(ReadyTask, ARetainedAnswerThatCannotBeSavedFailsTheTaskAndStays) {
  work_task();
  retain(rec::write_value(saved(2)));  // the conversation has no turn 2
  TaskRecord end = run_to_end();
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.result, "the answer");
  EXPECT_EQ(end.error, std::string(kRetainedNotePrefix) + "the saved work turn is missing");
  EXPECT_EQ(turns_, 0);
  EXPECT_TRUE(retained_kept());
}

TEST_F(ReadyTask, AnUnreadableRetainedResultFailsTheTaskAndTheRestStillRuns) {
  work_task(true);
  retain(Json{{"conversation", "c1"}});
  TaskRecord end = run_to_end();
  EXPECT_EQ(end.state, TaskState::failed);
  ASSERT_TRUE(end.error);
  EXPECT_TRUE(end.error->starts_with("could not read the retained result: ")) << *end.error;
  EXPECT_EQ(turns_, 0);
  auto lanes = models_->lanes();
  EXPECT_NE(std::ranges::find(lanes, "close p1/work/c1/x"), lanes.end()) << "continuing a parent: its conversation";
}

TEST_F(ReadyTask, WithoutARetainedResultTheTaskRuns) {
  work_task();
  TaskRecord end = run_to_end();
  EXPECT_EQ(end.state, TaskState::done);
  EXPECT_EQ(end.result, "ran");
  EXPECT_EQ(turns_, 1);
}

TEST_F(ReadyTask, AGoneSubmissionIsLoggedAndTheTaskStillFinishes) {
  work_task();
  ASSERT_TRUE(store::store_record_delete(*store_, kSubmissionKind, "wr-1"));
  testing::LogCapture log;
  TaskRecord end = run_to_end();
  // Its lane cannot be opened on the model its admission recorded.
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.error, "the work submission is missing");
  EXPECT_NE(log.text().find("could not find the model lane to close"), std::string::npos);
  for (const auto& lane : models_->lanes()) EXPECT_FALSE(lane.starts_with("close ")) << lane;
}

TEST_F(ReadyTask, ATaskWithoutASubmissionClosesNoLane) {
  add_task(*orch_, task_of("t1", "x"));
  testing::LogCapture log;
  EXPECT_EQ(run_to_end().state, TaskState::done);
  // The run binds the agent (it had no model lane yet) but opens and closes
  // no work lane.
  for (const auto& lane : models_->lanes()) EXPECT_TRUE(lane.starts_with("bind ")) << lane;
  EXPECT_EQ(log.text().find("could not find the model lane"), std::string::npos);
}

// A finished task's turn tools let go of what they keep only after its end is
// recorded everywhere: a release that hangs (a browser that does not answer)
// holds up neither the end nor the agent's next task, and still happens.
TEST_F(ReadyTask, AReleaseThatHangsHoldsUpNeitherTheEndNorTheAgentsNextTask) {
  std::mutex m;
  std::condition_variable_any changed;
  bool let_go = false;
  std::vector<std::string> released;
  std::vector<std::string> ended_first;  // tasks already ended when their release began
  ASSERT_NO_FATAL_FAILURE(reopen(worker_, [&](std::string_view owner, std::stop_token stop) {
    const std::string task(owner.substr(owner.find(':') + 1));
    const auto stored = stored_task(task);
    std::unique_lock lock(m);
    if (stored && stored->state == TaskState::done) ended_first.push_back(task);
    released.emplace_back(owner);
    changed.notify_all();
    changed.wait_for(lock, stop, std::chrono::seconds(60), [&] { return let_go; });
  }));
  add_task(*orch_, task_of("t1", "x"));
  add_task(*orch_, task_of("t2", "x"));

  const auto releases = [&] {
    std::lock_guard lock(m);
    return released.size();
  };
  ASSERT_TRUE(orch_->hooks()->dispatch_ready(*orch_, "t1"));
  qiv::testing::until([&] { return releases() == 1; }, "the first task's release");
  // The first task's release still hangs: the agent's next task runs and ends.
  ASSERT_TRUE(orch_->hooks()->dispatch_ready(*orch_, "t2"));
  EXPECT_TRUE(qiv::testing::eventually([&] { return releases() == 2; }, std::chrono::seconds(20)))
      << "the agent's next task waited for the first task's release";
  {
    std::lock_guard lock(m);
    let_go = true;
    changed.notify_all();
  }
  threads_.shutdown();
  EXPECT_EQ(released, (std::vector<std::string>{"task:t1", "task:t2"}));
  EXPECT_EQ(ended_first, (std::vector<std::string>{"t1", "t2"}));
}

// A task queued again while its last run is still going (its end recorded,
// its tools still letting go) is dispatched when that run is over, not
// dropped as "already going" and left queued.
TEST_F(ReadyTask, ATaskRetriedWhileItsLastRunEndsRunsOnceThatRunIsOver) {
  std::mutex m;
  std::condition_variable_any changed;
  bool let_go = false;
  int releases = 0;
  TaskRunServices run = services_;
  run.turn = [this](Orchestrator&, const TurnRequest&) {
    return ++turns_ == 1 ? TurnOutcome::failed("first try") : TurnOutcome::answered("ran");
  };
  auto worker = std::make_shared<TaskWorker>(threads_, run);
  ASSERT_NO_FATAL_FAILURE(reopen(worker, [&](std::string_view, std::stop_token stop) {
    std::unique_lock lock(m);
    ++releases;
    changed.notify_all();
    changed.wait_for(lock, stop, std::chrono::seconds(60), [&] { return let_go; });
  }));
  add_task(*orch_, task_of("t1", "x"));

  ASSERT_TRUE(orch_->hooks()->dispatch_ready(*orch_, "t1"));
  qiv::testing::until(
      [&] {
        std::lock_guard lock(m);
        return releases == 1;
      },
      "the failed run's release");
  ASSERT_EQ(orch_->tasks().get("t1")->state, TaskState::failed);
  // The failed run is still letting go of its tools when the retry comes.
  ASSERT_TRUE(retry_task(*orch_, "t1"));
  {
    std::lock_guard lock(m);
    let_go = true;
    changed.notify_all();
  }
  EXPECT_TRUE(qiv::testing::eventually([&] { return orch_->tasks().get("t1")->state == TaskState::done; },
                                       std::chrono::seconds(20)))
      << "the retried task stayed " << task_state_name(orch_->tasks().get("t1")->state);
  threads_.shutdown();
  EXPECT_EQ(turns_, 2);
}

TEST_F(ReadyTask, RecoveryIsSafeToRepeatAndKnowsCancelledTurns) {
  work_task();
  SavedResult cancelled = saved();
  cancelled.cancelled = true;
  retain(rec::write_value(cancelled));
  for (int i = 0; i < 2; ++i) {
    auto ending = recover_retained_result(*orch_, "t1", {});
    ASSERT_TRUE(ending && *ending);
    EXPECT_EQ((*ending)->state, TaskState::cancelled);
    EXPECT_EQ((*ending)->output, std::nullopt);
    EXPECT_EQ((*ending)->note, "cancelled");
  }
  EXPECT_EQ(turn_count(), 1u);

  // The same position now holds another answer.
  SavedResult other = saved();
  other.answer = "a different answer";
  retain(rec::write_value(other));
  auto conflict = recover_retained_result(*orch_, "t1", {});
  ASSERT_TRUE(conflict && *conflict);
  EXPECT_EQ((*conflict)->state, TaskState::failed);
  EXPECT_EQ((*conflict)->note,
            std::string(kRetainedNotePrefix) + "the saved result conflicts with this conversation");

  // Files the work produced could not be recorded.
  auto refused = recover_retained_result(*orch_, "t1", [](Orchestrator&, std::string_view) {
    return std::expected<void, OrchError>(std::unexpected(orch_refusal("a produced work file is unavailable")));
  });
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->note, std::string(kRetainedNotePrefix) + "a produced work file is unavailable");
  EXPECT_EQ((*refused)->output, "a different answer");

  ASSERT_TRUE(store::store_record_delete(*store_, kWorkResultKind, "t1"));
  auto none = recover_retained_result(*orch_, "t1", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ReadyTask, ARetainedResultInAConversationWithoutWorkIsRefusedAndNothingIsAdded) {
  work_task();
  SavedResult in_chat = saved();
  in_chat.conversation = "c-chat";
  retain(rec::write_value(in_chat));
  TaskRecord end = run_to_end();
  EXPECT_EQ(end.state, TaskState::failed);
  EXPECT_EQ(end.result, "the answer");
  EXPECT_EQ(end.error, std::string(kRetainedNotePrefix) + "execution recovery requires a work conversation");
  EXPECT_EQ(turns_, 0);
  EXPECT_TRUE(retained_kept());
  auto chat = store::store_session_get(*store_, "c-chat");
  ASSERT_TRUE(chat && *chat);
  auto record = SessionRecord::from_json(**chat);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->turn_count, 0u) << "the saved turn stays out of the chat";
}

TEST_F(ReadyTask, TheWorkScopeOfARetainedResult) {
  work_task();
  auto scope = retained_result_work_scope(*orch_, "t1", saved());
  ASSERT_TRUE(scope) << scope.error().full_text();
  EXPECT_EQ(*scope, "p1");

  TaskRecord scoped = task_of("t2", "x");
  scoped.execution_scope = "p1-run";
  add_task(*orch_, scoped);
  EXPECT_EQ(retained_result_work_scope(*orch_, "t2", saved()).value_or(""), "p1-run");

  auto missing = retained_result_work_scope(*orch_, "t9", saved());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no task `t9`");

  SavedResult elsewhere = saved();
  elsewhere.conversation = "c-gone";
  auto gone = retained_result_work_scope(*orch_, "t1", elsewhere);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the saved conversation is unavailable");
}

TEST_F(ReadyTask, ASubmissionMustMatchItsTask) {
  work_task();
  TaskRecord task = *stored_task("t1");
  auto loaded = store_load_work_submission(*orch_, task);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(work_lane_key("p1", (*loaded)->receipt, task.owner), "p1/work/w-1/x");
  struct Case {
    std::string name;
    std::function<void(TaskRecord&)> change;
    std::string refusal;
  } cases[] = {
      {"another owner", [](TaskRecord& t) { t.owner = "y"; }, "the work submission does not match this task"},
      {"another conversation", [](TaskRecord& t) { t.conversation = "c2"; },
       "the work submission does not match this task"},
      {"another task", [](TaskRecord& t) { t.id = "t2"; }, "the work submission does not match this task"},
      {"no such submission", [](TaskRecord& t) { t.submission = "wr-9"; }, "the work submission is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRecord changed = task;
    c.change(changed);
    auto refused = store_load_work_submission(*orch_, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.refusal);
  }
  task.submission.reset();
  auto none = store_load_work_submission(*orch_, task);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace qiv::orchestrate
