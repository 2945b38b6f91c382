// Pausing and resuming agents, and work held by another live process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/agent_pause.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Opens an orchestrator and follows its events, so that a test can check both the state an agent
// ends in and how many state changes were announced on the way.
class AgentPause : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    feed_.emplace(orch_->events().subscribe());
  }
  // The agent with tasks in those states, all in its running list.
  void agent_with(const std::string& name, AgentState state, std::vector<TaskState> tasks) {
    auto agent = agent_of(name, state);
    int n = 0;
    for (auto st : tasks) {
      // Task ids are the agent's name and a number from 1, so agent "a" gets "a-t1" and "a-t2";
      // the tests below rely on that.
      auto task = task_of(name + "-t" + std::to_string(++n), name, st);
      agent.running.push_back(task.id);
      add_task(*orch_, task);
    }
    add_agent(*orch_, agent);
    // Events caused by building the agent are thrown away here, so a later count covers only the
    // call under test.
    drain(*feed_);
  }
  // Counting empties the feed, events of other kinds included, so each call reports only what came
  // since the last drain.
  std::size_t state_events() {
    auto events = drain(*feed_);
    return std::ranges::count_if(events, [](const OrchEvent& e) { return std::holds_alternative<ev::AgentState>(e.kind); });
  }

  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
};

TEST_F(AgentPause, PauseSuspendsOnceAndAsksEveryRunningTaskToStop) {
  agent_with("a", AgentState::running, {TaskState::running, TaskState::waiting});
  // Cancelled before the pause, so the suspend request arrives second and must not replace the
  // recorded reason.
  orch_->tasks().run_stop("a-t2", StopReason::cancelled());
  ASSERT_TRUE(pause_agent(*orch_, "a"));
  EXPECT_EQ(orch_->agents().state_of("a"), AgentState::suspended);
  EXPECT_EQ(state_events(), 1u);
  EXPECT_EQ(orch_->tasks().stop_reason("a-t1"), StopReason::suspend());
  EXPECT_EQ(orch_->tasks().stop_reason("a-t2"), StopReason::cancelled());  // a cancel is kept
  // The stop has to reach the task's run token as well as the recorded reason, since the token is
  // what running work can watch.
  EXPECT_TRUE(orch_->tasks().run_token("a-t1")->is_cancelled());

  // Paused again: no event, but the tasks still listed are asked again.
  ASSERT_TRUE(pause_agent(*orch_, "a"));
  EXPECT_EQ(state_events(), 0u);

  agent_with("gone", AgentState::terminated, {});
  auto terminated = pause_agent(*orch_, "gone");
  ASSERT_FALSE(terminated);
  EXPECT_EQ(terminated.error().full_text(), "agent `gone` is terminated");
  EXPECT_EQ(state_events(), 0u);
  EXPECT_EQ(pause_agent(*orch_, "nobody").error().full_text(), "no agent named `nobody`");
  // A missing agent is UnknownAgent, not a refusal: callers tell "gone" from
  // "not now" by the kind.
  EXPECT_EQ(pause_agent(*orch_, "nobody").error().debug(), R"(UnknownAgent("nobody"))");
  EXPECT_EQ(terminated.error().debug(), R"(Terminated("gone"))");
}

// The first two rows hold states that a new computation could change, such as idle with a running
// task, and so show that it is not made for agents that are not suspended. In the other rows
// running outranks waiting, and an agent with neither becomes idle.
TEST_F(AgentPause, ResumeComputesTheStateOfASuspendedAgentOnly) {
  struct Case {
    const char* name;
    AgentState before;
    std::vector<TaskState> tasks;
    AgentState after;
  };
  const Case cases[] = {
      {"idle stays", AgentState::idle, {TaskState::running}, AgentState::idle},
      {"waiting stays", AgentState::waiting, {}, AgentState::waiting},
      {"suspended, no tasks", AgentState::suspended, {}, AgentState::idle},
      {"suspended, only waiting", AgentState::suspended, {TaskState::waiting}, AgentState::waiting},
      {"suspended, running and waiting", AgentState::suspended, {TaskState::running, TaskState::waiting},
       AgentState::running},
      {"suspended, suspended tasks do not count", AgentState::suspended, {TaskState::suspended}, AgentState::idle},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each row, a1 to a5, keeps the tasks of one row out of the next one's
    // result.
    const std::string name = "a" + std::to_string(++n);
    agent_with(name, c.before, c.tasks);
    ASSERT_TRUE(resume_agent(*orch_, name));
    EXPECT_EQ(orch_->agents().state_of(name), c.after);
    // One event is expected only where the state really changes; a resume that leaves it as it was
    // must be silent.
    EXPECT_EQ(state_events(), c.before == c.after ? 0u : 1u);
  }
  EXPECT_EQ(resume_agent(*orch_, "nobody").error().full_text(), "no agent named `nobody`");
}

// A second process of this test binary that holds a submitted task of agent
// `a` for another runtime, until it is killed.
class HeldElsewhere : public AgentPause {
 protected:
  void SetUp() override {
    AgentPause::SetUp();
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // The child must never return from here, or it would run on through the tests as a second
      // copy. The loop is needed because pause() returns after a handled signal.
      for (;;) pause();  // until killed
    }
    // The start time is stored with the pid because the system may give the same number to a later
    // process.
    auto start = process_start_of(static_cast<std::uint32_t>(child_));
    ASSERT_TRUE(start);
    // The agent's running list stays empty and the task below is written to the store only, so the
    // refusals must come from the stored record.
    agent_with("a", AgentState::running, {});
    auto task = task_of("t-held", "a", TaskState::running);
    task.submission = "wr-1";
    task.execution_owner = "runtime-2";
    task.pid = static_cast<std::uint32_t>(child_);
    task.pid_start = start;
    task.attempts = 1;
    ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, task.id, "p1", task.write_json()));
  }
  void TearDown() override {
    // The guard matters: kill() with -1 would signal every process this user may signal, and -1 is
    // what `child_` holds before the fork and after kill_child().
    if (child_ > 0) kill_child();
    AgentPause::TearDown();
  }
  // Reaps the child as well as killing it, so that no zombie is left holding the pid when the test
  // goes on.
  void kill_child() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  pid_t child_ = -1;
};

TEST_F(HeldElsewhere, PauseIsRefusedWhileTheProcessLivesAndAWaitFailsOnceItDies) {
  // Both functions have the same signature and must refuse in the same words, before either
  // changes the agent.
  for (auto op : {&pause_agent, &resume_agent}) {
    auto refused = op(*orch_, "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), kLiveElsewhereError);
  }
  EXPECT_EQ(orch_->agents().state_of("a"), AgentState::running);
  EXPECT_EQ(state_events(), 0u);
  auto claim = store_claim_task_tx(*orch_, "t-held");
  ASSERT_TRUE(claim);
  // The claim call itself succeeds; that the task is held shows only in `claimed`.
  EXPECT_FALSE(claim->claimed);

  // The wait polls the stored record while the holder lives.
  auto waited = std::async(std::launch::async, [&] { return wait_task_end(*orch_, "t-held"); });
  kill_child();
  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), kWorkExecutionStopped);
  // The refusal lasted only as long as the holder, so the same agent can be paused now.
  EXPECT_TRUE(pause_agent(*orch_, "a"));
}

}  // namespace
}  // namespace qiv::orchestrate
