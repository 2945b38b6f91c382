// The schedule commands through run_command, on a real
// store: unscheduling, running a schedule now and on request, the run's
// preface, an automation's schedule, and the mended race of two run-nows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/ops/commands_test_support.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::agent_of;
using testing::Commands;
using testing::objective_spec;

// Steps of a run-now, as its hook tells them, waited for by the test.
class Steps {
 public:
  // Called on whichever thread performs the run-now, so the list is changed under the lock before
  // waiters are woken.
  void told(std::string_view step) {
    std::lock_guard lock(mutex_);
    steps_.emplace_back(step);
    changed_.notify_all();
  }
  // Whether `count` steps came before the deadline.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the whole list, so steps told before the wait began count too; false
    // means 20 seconds passed without enough of them.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return steps_.size() >= count; });
  }
  // Hands out a copy made under the lock, which the caller can compare while another thread adds
  // steps.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
};

// The agent is terminated only in the first case: it is marked as the schedule's own, has no
// second schedule and is not running. Changing any one of these leaves its state as it was.
TEST_F(Commands, UnscheduleEndsTheScheduleOwnAgentOnlyWhenNothingNeedsIt) {
  struct Case {
    bool own;
    bool second_schedule;
    bool busy;
    AgentState after;
  };
  const Case cases[] = {
      {true, false, false, AgentState::terminated},
      {true, true, false, AgentState::idle},
      {true, false, true, AgentState::running},
      {false, false, false, AgentState::idle},
  };
  int n = 0;
  for (const auto& [own, second_schedule, busy, after] : cases) {
    // The cases share one orchestrator, so each gets a fresh agent; otherwise schedules left by an
    // earlier case would count for the next.
    const std::string agent = "helper-" + std::to_string(++n);
    SCOPED_TRACE(agent);
    add_agent(*orch_, agent_of(agent, busy ? AgentState::running : AgentState::idle));
    const auto schedule = scheduled(agent, "report");
    if (own) schedule_mark_own_agent(*orch_, schedule.id);
    if (second_schedule) scheduled(agent, "another");
    EXPECT_EQ(run({cmd::Unschedule{schedule.id}}), agent + " no longer runs \"report\"");
    EXPECT_EQ(orch_->agents().state_of(agent), after);
  }
}

TEST_F(Commands, RunScheduleMakesTheRunTaskFromTheSchedule) {
  auto schedule = scheduled("scout", "report", ScheduleOptions{std::nullopt, true, 0u});
  ASSERT_TRUE(schedule_pause(*orch_, schedule.id));
  ASSERT_EQ(run({cmd::RunSchedule{schedule.id}}), "submitted") << "a paused schedule runs";
  const auto first = stored_task(last_task());
  EXPECT_EQ(first->max_attempts, 1u);
  EXPECT_EQ(first->retry_delay_ms, 300000u);
  EXPECT_EQ(first->schedule, schedule.id);
  EXPECT_EQ(first->context, "This is the run scheduled for Tue 22:13.");
  // The first run is still open, as dispatches are only noted, yet this schedule's options let a
  // second one start beside it. The third request below is refused.
  ASSERT_EQ(run({cmd::RunSchedule{schedule.id}}), "submitted");
  const auto second = stored_task(last_task());
  EXPECT_NE(first->submission, second->submission) << "each run under a new key";
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "error: a run is still under way; wait for it to end");
}

// With the computer in the schedule's own zone the time ends in a digit, "23:13", and the zone's
// name follows in brackets. With the computer in UTC the time already ends in "CET", so no name is
// added.
TEST_F(Commands, TheRunPrefaceNamesTheZoneOnlyAfterADigit) {
  struct Case {
    std::string computer;
    std::string context;
  };
  const Case cases[] = {
      {"Europe/Berlin", "This is the run scheduled for Tue 23:13 (Europe/Berlin)."},
      {"UTC", "This is the run scheduled for Tue 23:13 CET."},
  };
  for (const auto& [computer, context] : cases) {
    SCOPED_TRACE(computer);
    // Replaces the fixture's UTC for this pass only, and has to outlive both the creation and the
    // run, whose text depends on it.
    tz::ScopedComputerZone zone{*tz::find_zone(computer)};
    When hourly;
    hourly.every_minutes = 60;
    hourly.tz = "Europe/Berlin";
    auto made = schedule_create(*orch_, "scout", objective_spec("report"), hourly);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(run({cmd::RunSchedule{made->id}}), "submitted");
    EXPECT_EQ(stored_task(last_task())->context, context);
  }
}

TEST_F(Commands, AnAutomationScheduleAnswersTheStoredRun) {
  const auto schedule = automation_schedule();
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "run ar-1");
  const auto* started = std::get_if<reply::RunStarted>(&last_->kind);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->run.automation, "a-1");
  // The first run was never ended, yet a second is admitted, under a key of its own.
  EXPECT_EQ(run({cmd::RunSchedule{schedule.id}}), "run ar-2");
  ASSERT_EQ(run_keys_.size(), 2u);
  EXPECT_NE(run_keys_[0], run_keys_[1]);
  EXPECT_EQ(run({cmd::Unschedule{schedule.id}}), "error: stop this schedule through its automation");
}

// The first run-now is held on another thread just after its count, while this thread starts the
// second. The second must wait for the first to be admitted, then see its open run and be refused.
TEST_F(Commands, TwoRunNowsOfOneScheduleNeverBothPassTheCount) {
  const auto schedule = scheduled("scout", "report");
  Steps steps;
  // The first run-now, between its count and its admission, lets the second
  // one go as far as it can: to its own count (the fault) or to its wait.
  step_hook_ = [&](std::string_view step) {
    steps.told(step);
    // Only the first run-now is held: when the second tells its step the list already has two
    // entries, so it passes straight through.
    if (step == "counted" && steps.taken().size() == 1) {
      EXPECT_TRUE(steps.wait_for(2));
    }
  };
  auto first = std::async(std::launch::async, [&] { return run({cmd::RunSchedule{schedule.id}}); });
  // Makes sure the run-now on the other thread has counted before this thread starts its own;
  // otherwise either could be first.
  ASSERT_TRUE(steps.wait_for(1));
  const std::string second = run({cmd::RunSchedule{schedule.id}});
  EXPECT_EQ(first.get(), "submitted");
  EXPECT_EQ(second, "error: a run is still under way; wait for it to end");
  // The second tells that it waits and is refused without telling "counted"; another "counted" in
  // the list would mean that both had got past the check.
  EXPECT_EQ(steps.taken(), (std::vector<std::string>{"counted", "waits"}));
  EXPECT_EQ(schedule_open_runs(*orch_, schedule.id), 1u);
}

// Unlike the command, which takes a new key for each run, the caller names the request here, so a
// repeat can be recognised.
TEST_F(Commands, ARunOnRequestIsCheckedFirstAndAnsweredOnce) {
  const auto schedule = scheduled("scout", "report");
  auto refused = run_schedule_on_request(*orch_, schedule.id, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "an execution needs a bounded trigger identity");
  // The empty request is turned down before anything is created, which the empty task list below
  // confirms.
  EXPECT_TRUE(orch_->tasks().list().empty());

  auto receipt = run_schedule_on_request(*orch_, schedule.id, "press-1");
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->schedule, schedule.id);
  EXPECT_EQ(receipt->request, "press-1");
  auto again = run_schedule_on_request(*orch_, schedule.id, "press-1");
  ASSERT_TRUE(again) << again.error().message;
  // The repeat gets the execution of the first answer, and the task list still holds one task.
  EXPECT_EQ(again->execution, receipt->execution);
  EXPECT_EQ(orch_->tasks().list().size(), 1u);
}

}  // namespace
}  // namespace qiv::orchestrate
