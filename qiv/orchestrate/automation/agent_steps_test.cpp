/*
 * Runs whole automations whose first step names an agent, with a real task worker but scripted
 * turns. SetUp replaces the fixture's orchestrator with one that has the worker attached, then
 * starts the drivers with TaskAgentSteps. Each test admits a run, waits for it to settle, and
 * compares the stored run with the task and submission behind it. Ids are recomputed from the run
 * and step, so a change in how they are derived shows up here.
 */
#include "qiv/orchestrate/automation/agent_steps.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/opening.hpp"

namespace qiv::orchestrate {
namespace {

using testing::RunRecord;

// The second step takes the text port of the first, so the run's final output shows that the
// agent's answer was passed on as step output.
constexpr std::string_view kNamedAgentThenResult = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"Write it",
       "inputs":[{"kind":"literal","text":"about tea"}]}},
    {"id":"s2","name":"Finish","action":{"kind":"result","inputs":[{"kind":"step","step":"s1","port":"text"}]}}])";

// Runs whose named-agent steps become tasks, run by the task worker on a
// scripted turn.
class NamedAgentSteps : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // The orchestrator made by the base has no task worker, so it is let go before another is
    // opened from the same configuration.
    orch_.reset();
    TaskRunServices run;
    // Turns arrive on the worker's threads, hence the lock. Recording the task id lets a test
    // count how often the agent was really asked.
    run.turn = [this](Orchestrator&, const TurnRequest& req) {
      std::lock_guard lock(mutex_);
      turns_.push_back(req.task);
      return outcome_;
    };
    worker_ = std::make_shared<TaskWorker>(task_threads_, run);
    auto c = config();
    c.models = models_;
    c.threads = &task_threads_;
    c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    // The feed is subscribed anew because the events now come from the newly opened orchestrator.
    feed_.emplace(orch_->events().subscribe());
    testing::add_agent(*orch_, testing::agent_of("writer"));
    AgentSpec writer;
    writer.name = "writer";
    // The key must be the id of the draft's step, since run_step looks the selection up by it.
    selections_["s1"] = FrozenSelection{"mock:m", writer};
    // Polling every 2 ms instead of the default 50 keeps the tests short. No General service is
    // given, as the drafts here name their agent.
    services_.agent_steps = std::make_shared<TaskAgentSteps>(system_clock(), std::chrono::milliseconds(2));
    start_drivers();
  }
  // The orchestrator was given a pointer to task_threads_, so the base is torn down before those
  // threads are shut down.
  void TearDown() override {
    RunFixture::TearDown();
    task_threads_.shutdown();
  }

  // Declared before worker_, which is built on it, so that it is destroyed after the worker.
  ThreadSet task_threads_;
  std::shared_ptr<testing::ScriptedModels> models_ = std::make_shared<testing::ScriptedModels>();
  std::shared_ptr<TaskWorker> worker_;
  std::mutex mutex_;
  std::vector<std::string> turns_;
  // A test that wants another outcome sets it before admitting its run, while no turn can be
  // reading it.
  TurnOutcome outcome_ = TurnOutcome::answered("Tea report");
};

TEST_F(NamedAgentSteps, TheStepRunsOnceAsATaskOfTheAgent) {
  const auto id = admit(kNamedAgentThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  ASSERT_EQ(done.phase, RunPhase::completed) << done.error.value_or("");
  EXPECT_EQ(done.output.text, "Tea report");
  const std::string submission = step_submission_id(id, "s1");
  const std::string task_id = step_task_id(submission);
  // The expected ids are built by hand from the run id, a slash and the step id, and then from the
  // complete submission id.
  EXPECT_EQ(submission, "wr-" + testing::b3sum_of(id + "/s1"));
  EXPECT_EQ(task_id, "t-" + testing::b3sum_of(submission));
  EXPECT_EQ(done.steps[0].receipt, task_id);
  // Exactly one entry shows that the step took a single turn, however many polling rounds passed.
  EXPECT_EQ(turns_, std::vector<std::string>{task_id});
  const auto task = stored_task(task_id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->owner, "writer");
  EXPECT_EQ(task->objective, "Write it");
  EXPECT_EQ(task->context, "about tea");
  EXPECT_EQ(task->run, id);
  EXPECT_EQ(task->execution_step, "s1");
  EXPECT_EQ(task->execution_scope, done.steps[0].scope);
  EXPECT_EQ(task->item, done.work);
  auto stored = store::store_record_get(*store_, kSubmissionKind, submission).value();
  ASSERT_TRUE(stored);
  auto receipt = Submission::from_value(*stored).value().receipt;
  EXPECT_EQ(receipt.origin, "automation-step");
  EXPECT_EQ(receipt.request, id + "/s1");
  EXPECT_EQ(receipt.model, "mock:m");
  EXPECT_EQ(receipt.digest, done.revision.digest);

  // Submitting again finds the submission and creates nothing. (The
  // driver's end gave the run back: it runs again under this runtime.)
  EXPECT_FALSE(done.owner);
  // Submission accepts only a run owned by this runtime, so the owner is put back before calling
  // it directly.
  change(id, [&](RunRecord& r) {
    r.phase = RunPhase::running;
    r.owner = this_runtime(*orch_);
  });
  const auto& step = done.revision.draft.steps[0];
  ASSERT_TRUE(submit_step_task(*orch_, run(id), 0, step, Output{"about tea", {}}, selections_["s1"]));
  EXPECT_EQ(store::store_record_list(*store_, kSubmissionKind).value().size(), 1u);
  change(id, [](RunRecord& r) { r.cancel_requested = true; });
  // The submission still exists at this point, which shows that the cancel check comes before the
  // lookup that would otherwise succeed.
  EXPECT_EQ(submit_step_task(*orch_, run(id), 0, step, Output{}, selections_["s1"]).error().message,
            "the execution was cancelled");
}

TEST_F(NamedAgentSteps, AFailedTaskFailsTheRunWithItsError) {
  outcome_ = TurnOutcome::failed("the writer gave up");
  const auto id = admit(kNamedAgentThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::failed);
  // The text travels from the turn to the task record, then through run_step to the run,
  // unchanged.
  EXPECT_EQ(done.error, "the writer gave up");
  EXPECT_EQ(done.steps[0].phase, StepPhase::failed);
}

TEST_F(NamedAgentSteps, StepsWithoutTheirFrozenChoiceAreRefused) {
  // Cleared before the run is admitted, so the run is stored without a selection and run_step
  // refuses it before making a task.
  selections_.clear();
  const auto id = admit(kNamedAgentThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  EXPECT_EQ(run(id).error, "the step's frozen model is missing");
}

}  // namespace
}  // namespace qiv::orchestrate
