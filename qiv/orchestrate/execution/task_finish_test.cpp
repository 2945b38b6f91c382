// Recording a task's end: the close of its pending changes, the stop that
// decides over the outcome, its children, its agent and its inbox mail.
#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

class TaskFinish : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    add_agent(*orch_, agent_of("x", AgentState::running));
    feed_.emplace(orch_->subscribe());
    services_.clock = clock_;
  }

  void add_running(TaskRecord task) {
    const std::string id = task.id;
    add_task(*orch_, std::move(task));
    orch_->agent_task_started("x", id, std::nullopt);
  }

  TaskRecord record(const std::string& id) { return orch_->state()->tasks.at(id).record; }

  std::vector<std::string> queued_reasons(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : drain(*feed_)) {
      if (auto* q = std::get_if<ev::TaskQueued>(&e.kind); q && q->task == id) out.push_back(q->reason);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TaskRunServices services_;
  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
};

RunOutcome outcome(TaskState state, std::optional<std::string> result = std::nullopt,
                   std::optional<std::string> error = std::nullopt) {
  return RunOutcome{std::move(result), std::move(error), std::nullopt, state};
}

TEST_F(TaskFinish, TwoFailingClosesShowOneRetryNoteThenTheTaskEndsCancelled) {
  add_running(task_of("t", "x", TaskState::running));
  auto scope = orch_->task_run_token("t");
  int fails = 2;
  runtime::LifecycleAction failing_twice = [&fails]() -> std::expected<void, std::string> {
    if (fails-- > 0) return std::unexpected("disk full");
    return {};
  };
  auto hook = std::make_shared<runtime::LifecycleHook>("changes", failing_twice, failing_twice);
  ASSERT_TRUE(scope->bind(hook));
  orch_->task_run_stop("t", StopReason::cancelled());

  finish_task(*orch_, "t", outcome(TaskState::done, "r"), services_);
  auto t = record("t");
  EXPECT_EQ(t.state, TaskState::cancelled);
  EXPECT_EQ(t.error, "cancelled");
  EXPECT_FALSE(t.result);
  EXPECT_EQ(queued_reasons("t"), std::vector<std::string>{"Could not finish this task. Retrying."});
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250),
                                                                      std::chrono::milliseconds(500)}));
  EXPECT_TRUE(orch_->state()->tasks.at("t").finished->current());
}

TEST_F(TaskFinish, TheStopReasonDecidesOverTheOutcome) {
  struct Case {
    std::optional<StopReason> stop;
    RunOutcome given;
    TaskState state;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({StopReason::budget("time: 30s"), outcome(TaskState::done, "r"), TaskState::failed,
                   "budget exceeded: time: 30s"});
  cases.push_back({StopReason::suspend(), outcome(TaskState::done, "r"), TaskState::done, std::nullopt});
  cases.push_back({std::nullopt, outcome(TaskState::failed, std::nullopt, "boom"), TaskState::failed, "boom"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    add_running(task_of(id, "x", TaskState::running));
    if (cases[i].stop) orch_->task_run_stop(id, *cases[i].stop);
    finish_task(*orch_, id, std::move(cases[i].given), services_);
    auto t = record(id);
    EXPECT_EQ(t.state, cases[i].state) << i;
    EXPECT_EQ(t.error, cases[i].error) << i;
  }
}

TEST_F(TaskFinish, AQueuedOutcomePutsTheTaskBackForALaterRun) {
  auto task = task_of("t", "x", TaskState::running);
  task.pid = 42;
  add_running(task);
  finish_task(*orch_, "t", outcome(TaskState::queued), services_);
  auto t = record("t");
  EXPECT_EQ(t.state, TaskState::queued);
  EXPECT_EQ(t.waiting_on, "continues after a restart");
  EXPECT_FALSE(t.pid);
  EXPECT_FALSE(t.finished_ms);
  EXPECT_FALSE(orch_->state()->tasks.at("t").finished->current());
}

TEST_F(TaskFinish, AFailedTaskStopsItsChildrenADoneOneLeavesThem) {
  for (auto [parent, end] : {std::pair{"f", TaskState::failed}, std::pair{"d", TaskState::done}}) {
    auto p = task_of(parent, "x", TaskState::running);
    const std::string child = std::string(parent) + "-child";
    p.children = {child};
    add_running(p);
    add_task(*orch_, task_of(child, "x", TaskState::running));
    finish_task(*orch_, parent, outcome(end), services_);
    EXPECT_EQ(orch_->task_stop_reason(child).has_value(), end == TaskState::failed) << parent;
  }
}

TEST_F(TaskFinish, TheEndIsBookedOnTheAgentAndAnOriginAgentIsToldWhenItsTaskEnded) {
  add_agent(*orch_, agent_of("boss"));
  add_task(*orch_, task_of("origin", "boss", TaskState::done));
  auto t = task_of("t", "x", TaskState::running);
  t.origin = AgentOrigin{"boss", "origin"};
  add_running(t);
  finish_task(*orch_, "t", outcome(TaskState::failed, std::nullopt, "boom"), services_);
  auto s = orch_->state();
  EXPECT_EQ(s->agents.at("x").record.tasks_failed, 1u);
  EXPECT_TRUE(s->agents.at("x").record.running.empty());
  const auto& inbox = s->agents.at("boss").record.inbox;
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].text, "Task t (x) is failed: boom");
}

TEST_F(TaskFinish, ATaskThatIsGoneIsLeftAloneAndHoldsNoCapacity) {
  finish_task(*orch_, "missing", outcome(TaskState::done), services_);
  task_release_capacity(*orch_, "missing");
  EXPECT_TRUE(drain(*feed_).empty());
}

TEST_F(TaskFinish, TakingAndReleasingCapacityMovesBothPermits) {
  add_running(task_of("t", "x", TaskState::running));
  const auto free_slots = orch_->task_slots().available();
  ASSERT_TRUE(task_take_capacity(*orch_, "t", "k"));
  EXPECT_EQ(orch_->task_slots().available(), free_slots - 1);
  EXPECT_EQ(orch_->capacity_permits_for("k")->available(), 0u);
  task_release_capacity(*orch_, "t");
  task_release_capacity(*orch_, "t");  // holding none changes nothing
  EXPECT_EQ(orch_->task_slots().available(), free_slots);
  EXPECT_EQ(orch_->capacity_permits_for("k")->available(), 1u);
}

// A turn that ends before it reads its mail gives it back, in order, ahead
// of mail that came meanwhile.
TEST_F(TaskFinish, MailOfATurnThatEndsEarlyGoesBackToTheFrontOfTheInbox) {
  {
    auto s = orch_->state();
    auto& agent = s->agents.at("x");
    Mail one;
    one.from = "a";
    one.text = "one";
    Mail two = one;
    two.text = "two";
    agent.record.inbox = {one, two};
    agent.program = "outside-program";
  }
  add_running(task_of("t", "x", TaskState::running));
  auto config = std::make_shared<TaskTurnConfig>();
  auto turn = harness_turn_runner(config)(*orch_, TurnRequest{"t", "x", false});
  EXPECT_EQ(turn.kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(turn.error, "the turn of an agent program is not built yet");
  auto s = orch_->state();
  const auto& inbox = s->agents.at("x").record.inbox;
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].text, "one");
  EXPECT_EQ(inbox[1].text, "two");
}

}  // namespace
}  // namespace qiv::orchestrate
