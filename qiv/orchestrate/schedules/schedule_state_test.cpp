/*
 * Tests schedules from creation to removal against a real orchestrator and store opened by the
 * fixture, not only the state texts. The cases create schedules through the public operations,
 * then set up tasks or stored runs by hand to reach a given state. Many check both places a
 * schedule or task lives, the orchestrator's memory and the store, as the two must agree. Events
 * are read from a feed subscribed before the operation under test.
 */
#include "qiv/orchestrate/schedules/schedule_state.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

// 2023-11-14T22:13:20Z, a Tuesday.
constexpr std::uint64_t kStateNow = 1'700'000'000'000;

// A task with nothing but an objective, the least that creation accepts.
TaskSpec objective(std::string text) {
  TaskSpec spec;
  spec.objective = std::move(text);
  return spec;
}

When daily_at(std::string at) {
  When when;
  when.at = std::move(at);
  return when;
}

// Each test gets a fresh orchestrator with one usable agent, "writer", and one terminated agent,
// "old", which is there to be refused.
class ScheduleOps : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    add_agent(*orch_, agent_of("writer"));
    add_agent(*orch_, agent_of("old", AgentState::terminated));
  }

  // Counts in the store itself, so a record written but not entered in memory would still be
  // noticed.
  std::size_t stored_schedules() {
    return store::store_record_list(*store_, kScheduleKind).value().size();
  }

  // Creates through schedule_create, so the record is stored and entered in memory too. The
  // returned value is a copy: tests that change it to try a state do not change the schedule the
  // orchestrator holds.
  ScheduleRecord made(std::string objective_text = "send the report") {
    auto made = schedule_create(*orch_, "writer", objective(std::move(objective_text)), daily_at("09:00"));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  // Pins the computer's zone to UTC, so that "09:00" gives the same instant and text wherever the
  // tests run.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
};

// The subscription comes first, so an event sent by a refused creation would be seen at the end.
TEST_F(ScheduleOps, CreationRefusesInCheckOrderAndStoresNothing) {
  auto feed = orch_->events().subscribe();
  When past = daily_at("09:00");
  past.date = "2020-01-01";
  When bad;
  bad.every_minutes = 2;
  TaskSpec pictured = objective("draw");
  pictured.images = {"a.png"};
  struct Case {
    std::string agent;
    TaskSpec task;
    When when;
    std::string error;
  };
  // The first case breaks two rules, an unknown agent and an interval of 2 minutes, and expects
  // the interval error: the time is checked before the agent. The second shows that agent names
  // are matched by case, the fourth that an objective of blanks counts as empty.
  const Case cases[] = {
      {"nobody", objective("x"), bad, "every_minutes must be at least 5"},
      {"Writer", objective("x"), daily_at("09:00"), "no agent named `Writer`"},
      {"old", objective("x"), daily_at("09:00"), "agent `old` is terminated"},
      {"writer", objective("   "), daily_at("09:00"), "a task needs an objective"},
      {"writer", pictured, daily_at("09:00"), "a schedule cannot carry pictures"},
      {"writer", objective("x"), past, "once on 1 Jan 2020 at 09:00 has passed; give a time still to come"},
  };
  for (const auto& c : cases) {
    auto made = schedule_create(*orch_, c.agent, c.task, c.when);
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().message, c.error);
  }
  EXPECT_EQ(stored_schedules(), 0u);
  EXPECT_TRUE(testing::drain(feed).empty());
}

// Follows one creation through its returned record, the store, the orchestrator's memory and the
// event feed.
TEST_F(ScheduleOps, CreationStoresEntersAndAnnounces) {
  auto feed = orch_->events().subscribe();
  // One character over the 300 that the event carries, so the cut and its ellipsis both show,
  // while the schedule itself is not cut.
  const std::string long_objective(301, 'o');
  // Two inputs are out of form on purpose: "9:00" must come back as "09:00", and 9 retries must
  // come back as 5.
  auto made = schedule_create(*orch_, "writer", objective(long_objective), daily_at("9:00"), ScheduleOptions{std::nullopt, std::nullopt, 9});
  ASSERT_TRUE(made) << made.error().message;
  // "s-" and eight more characters make ten.
  EXPECT_EQ(made->id.size(), 10u);
  EXPECT_TRUE(made->id.starts_with("s-"));
  EXPECT_EQ(made->retries, 5u);
  EXPECT_EQ(made->when.tz, "UTC");
  EXPECT_EQ(made->when.at, "09:00");
  // 38,800 seconds after the fixed now of Tuesday 22:13:20, that is 10 h 46 min 40 s later.
  EXPECT_EQ(made->next_ms, 1'700'038'800'000u);  // Wed 09:00Z
  EXPECT_EQ((*find_schedule_record(*store_, "p1", made->id))->write_json(), made->write_json());
  EXPECT_EQ(orch_->schedules().get(made->id).value().write_json(), made->write_json());
  auto events = testing::drain(feed);
  ASSERT_EQ(events.size(), 1u);
  const auto& scheduled = std::get<ev::Scheduled>(events[0].kind);
  EXPECT_EQ(scheduled.objective, std::string(300, 'o') + "…");

  // Marking is a stored change like others, so the version must rise by one.
  schedule_mark_own_agent(*orch_, made->id);
  auto marked = *find_schedule_record(*store_, "p1", made->id);
  EXPECT_TRUE(marked->own_agent);
  EXPECT_EQ(marked->version, made->version + 1);
  schedule_mark_own_agent(*orch_, "s-unknown0");  // nothing, no error
}

// Changes only the local copy of the schedule and the task t-1, since the state is derived from
// these two on each call.
TEST_F(ScheduleOps, StateOfAnAgentScheduleFollowsItsLastTask) {
  auto schedule = made();
  EXPECT_EQ(scheduled_run_state(*orch_, schedule), ScheduleState::scheduled);
  schedule.last_task = "t-1";
  EXPECT_EQ(scheduled_run_state(*orch_, schedule), ScheduleState::scheduled);  // not in the map
  struct Case {
    TaskState state;
    bool question = false;
    bool retry = false;
    bool paused = false;
    ScheduleState expected;
  };
  // The first row is paused and still expects running, because pausing does not hide unfinished
  // work; the paused row with a done task expects paused.
  const Case cases[] = {
      {TaskState::running, false, false, true, ScheduleState::running},
      {TaskState::waiting, true, false, false, ScheduleState::asking},
      {TaskState::queued, false, true, false, ScheduleState::retrying},
      {TaskState::done, false, false, false, ScheduleState::succeeded},
      {TaskState::done, false, false, true, ScheduleState::paused},
      {TaskState::failed, false, false, false, ScheduleState::failed},
      {TaskState::cancelled, false, false, false, ScheduleState::scheduled},
  };
  for (const auto& c : cases) {
    auto task = task_of("t-1", "writer", c.state);
    // A default Question has no answer yet, which is what makes the task asking.
    if (c.question) task.question = Question{};
    if (c.retry) task.retry_at_ms = kStateNow + 1;
    // Each row needs a new t-1, so the one from the row before is taken out first; in the first
    // row there is none to remove.
    orch_->tasks().remove("t-1");
    add_task(*orch_, task);
    schedule.paused = c.paused;
    EXPECT_EQ(scheduled_run_state(*orch_, schedule), c.expected) << static_cast<int>(c.state);
  }
}

// With a target set, last_task names a stored run instead of a task, so the rows write runs to the
// store and leave the tasks alone.
TEST_F(ScheduleOps, StateOfAnAutomationScheduleFollowsItsStoredRun) {
  auto schedule = made();
  schedule.target = "a-1";
  schedule.last_task = "ar-1";
  testing::LogCapture log;
  // No run is stored under ar-1 yet: the read fails, which must be logged as well as shown as
  // failed.
  EXPECT_EQ(scheduled_run_state(*orch_, schedule), ScheduleState::failed);
  EXPECT_NE(log.text().find("could not read the scheduled execution state"), std::string::npos);
  const std::pair<RunPhase, ScheduleState> cases[] = {
      {RunPhase::pending, ScheduleState::running},       {RunPhase::waiting_approval, ScheduleState::asking},
      {RunPhase::completed, ScheduleState::succeeded},   {RunPhase::interrupted, ScheduleState::failed},
      {RunPhase::cancelled, ScheduleState::scheduled},
  };
  for (const auto& [phase, expected] : cases) {
    orchestrate::Run stored_run;
    stored_run.id = "ar-1";
    stored_run.project = "p1";
    stored_run.phase = phase;
    // Puts under the same id each time, so every row replaces the run of the row before.
    ASSERT_TRUE(store::store_record_put(*store_, kRunKind, "ar-1", "p1", rec::write_value(stored_run)));
    EXPECT_EQ(scheduled_run_state(*orch_, schedule), expected);
  }
  // The run stored last is the cancelled one. It has ended, so the flag now decides and scheduled
  // turns into paused.
  schedule.paused = true;
  EXPECT_EQ(scheduled_run_state(*orch_, schedule), ScheduleState::paused);
}

TEST_F(ScheduleOps, SchedulesInWords) {
  EXPECT_EQ(schedules_text(*orch_, {}), "Nothing is scheduled.");
  // The blanks around the text must go before the cut: the 60 characters are counted from "send"
  // and end inside "month".
  auto first = made("  send the weekly report to everyone who asked for it last month, please  ");
  EXPECT_EQ(schedule_line_text(*orch_, first),
            first.id + " (writer, every day at 09:00, next Wed 09:00, scheduled): "
                       "send the weekly report to everyone who asked for it last mon…");
  std::vector<ScheduleRecord> twelve;
  // Two more than kScheduleListLimit, so the list must end with task 9 and count tasks 10 and 11
  // as "2 more".
  for (int i = 0; i < 12; ++i) twelve.push_back(made("task " + std::to_string(i)));
  auto text = schedules_text(*orch_, twelve);
  EXPECT_TRUE(text.starts_with("Scheduled: " + twelve[0].id + " (")) << text;
  EXPECT_TRUE(text.ends_with("): task 9; and 2 more.")) << text;
  EXPECT_EQ(text.find("task 10"), std::string::npos);
}

// Sets up two schedules, one whose last task waits for a retry and one whose last task runs, to
// show that only the waiting one is cancelled.
TEST_F(ScheduleOps, StoppingOrPausingEndsARetryTheLastRunWaitsFor) {
  auto waiting = made();
  auto retrying = task_of("t-1", "writer", TaskState::queued);
  retrying.schedule = waiting.id;
  retrying.retry_at_ms = kStateNow + 60'000;
  add_task(*orch_, retrying);
  auto child = task_of("t-2", "writer", TaskState::running);
  child.parent = "t-1";
  add_task(*orch_, child);
  // The link is needed in both directions here: the child names its parent, and the parent lists
  // the child, so that cancelling t-1 can be seen to reach t-2.
  orch_->tasks().change("t-1", [](TaskRecord& task) { task.children = {"t-2"}; });
  auto waiting_copy = orch_->schedules().get(waiting.id).value();
  waiting_copy.last_task = "t-1";
  // The update checks the version and returns the record one version higher. That returned record
  // must go back into memory, or a later save from the old version would be refused.
  auto stored_waiting = store_update_schedule_tx(*store_, "p1", waiting_copy);
  ASSERT_TRUE(stored_waiting);
  orch_->schedules().put(std::move(*stored_waiting));

  auto running = made();
  add_task(*orch_, task_of("t-3", "writer", TaskState::running));
  auto running_copy = orch_->schedules().get(running.id).value();
  running_copy.last_task = "t-3";
  schedule_save(*orch_, running_copy);

  ASSERT_TRUE(unschedule(*orch_, waiting.id));
  EXPECT_EQ(orch_->tasks().stop_reason("t-1"), StopReason::cancelled());
  // The child is running, yet it ends with its parent, as it is part of the run being stopped.
  EXPECT_EQ(orch_->tasks().stop_reason("t-2"), StopReason::cancelled());
  ASSERT_TRUE(schedule_pause(*orch_, running.id));
  EXPECT_FALSE(orch_->tasks().stop_reason("t-3"));  // running, not waiting: left alone
}

// The limit of fifty counts only finished runs without an item or a handoff key; the others are
// kept and do not use up places.
TEST_F(ScheduleOps, PruningKeepsTheFiftyNewestPlainFinishedRuns) {
  auto schedule = made();
  for (int i = 0; i < 54; ++i) {
    // Two digits in the id and a rising created_ms make t-00 plainly the oldest. Of the 54 tasks,
    // t-53 is running, t-01 has an item and t-02 a handoff key, which leaves 51 that count.
    auto task = task_of(fmt::format("t-{:02}", i), "writer", i == 53 ? TaskState::running : TaskState::done);
    task.schedule = schedule.id;
    task.created_ms = 1000 + static_cast<std::uint64_t>(i);
    if (i == 1) task.item = "w-1";
    if (i == 2) task.handoff_key = "sr-x";
    add_task(*orch_, task);
  }
  prune_schedule_tasks(*orch_, schedule.id);
  // 51 plain finished runs: the oldest, t-00, goes.
  EXPECT_FALSE(orch_->tasks().get("t-00").has_value());
  // Pruning must reach the store as well as memory.
  EXPECT_FALSE(stored_task("t-00"));
  for (auto kept : {"t-01", "t-02", "t-03", "t-53"}) EXPECT_TRUE(orch_->tasks().get(kept).has_value()) << kept;
  // 54 less the one pruned.
  EXPECT_EQ(orch_->tasks().list().size(), 53u);
}

TEST_F(ScheduleOps, NotesGoOnlyWhereTheTaskReports) {
  auto schedule = made();
  auto feed = orch_->events().subscribe();
  testing::LogCapture log;
  schedule_post_note(*orch_, schedule, "Paused");  // reports nowhere: dropped
  EXPECT_TRUE(log.text().empty()) << log.text();
  // A chat that does not exist: the note cannot be posted, which is logged and not returned to the
  // caller.
  schedule.task.report_to = "c-missing";
  schedule_post_note(*orch_, schedule, "Paused");
  EXPECT_NE(log.text().find("could not post into the chat: "), std::string::npos) << log.text();
  // Neither the dropped note nor the failed one may announce anything.
  EXPECT_TRUE(testing::drain(feed).empty());
}

}  // namespace
}  // namespace qiv::orchestrate
