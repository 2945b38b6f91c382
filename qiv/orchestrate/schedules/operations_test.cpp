/*
 * Checks the schedule operations against a real store and an opened orchestrator with a fixed
 * clock. The fixture writes a schedule straight to the store, then has the dispatcher load it into
 * the state, so that a test can compare what an operation returns with what the state holds
 * afterwards. Further tests cover the event order, a stopped wait for the schedule lock, and the
 * listing and counting of a schedule's tasks.
 */
#include "qiv/orchestrate/schedules/operations.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kNow = 1791190800000;  // Mon 2026-10-05T09:00Z

class ScheduleOperations : public testing::OrchFixture {
 protected:
  // The clock is set before the orchestrator is opened, so whatever the opening reads from it is
  // already kNow.
  void SetUp() override {
    OrchFixture::SetUp();
    clock_.now->store(kNow);
    orch_ = open();
  }

  // Stores a daily 10:00 UTC schedule. An ASSERT that fails here leaves only this helper, not the
  // test that called it.
  void add(std::string id) {
    ScheduleRecord schedule;
    schedule.id = std::move(id);
    schedule.project = "p1";
    schedule.agent = "writer";
    schedule.task.objective = "report";
    schedule.when.at = "10:00";
    schedule.when.tz = "UTC";
    schedule.says = "every day at 10:00";
    // Clock is at 09:00, so the next 10:00 is one hour, 3,600,000 ms, away; the dispatch below
    // finds nothing due.
    schedule.next_ms = kNow + 3'600'000;
    ASSERT_TRUE(store_create_schedule_tx(*store_, "p1", schedule));
    dispatch_due_schedules(*orch_, {}, kNow);  // loads the state
  }

  // Pins the computer's zone from construction on, so local times do not depend on the machine.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(ScheduleOperations, UnknownSchedulesAreNamed) {
  EXPECT_EQ(schedule_pause(*orch_, "s-x").error().message, "no schedule `s-x`; nothing is scheduled");
  // Added in reverse, to show that the message lists ids in the state's order and not in the order
  // of creation.
  add("s-00000002");
  add("s-00000001");
  EXPECT_EQ(schedule_resume(*orch_, "s-x").error().message,
            "no schedule `s-x`; the schedules are s-00000001, s-00000002");
}

TEST_F(ScheduleOperations, PauseResumeEditAndDiscard) {
  add("s-00000001");
  // Subscribed after the add, so the feed holds only events of the operations below.
  auto feed = orch_->events().subscribe();
  auto paused = schedule_pause(*orch_, "s-00000001");
  ASSERT_TRUE(paused);
  EXPECT_TRUE(orch_->schedules().get("s-00000001").value().paused);
  auto resumed = schedule_resume(*orch_, "s-00000001");
  // Resuming at 09:00 yields today's 10:00 again, as that time is still to come.
  EXPECT_EQ(resumed->next_ms, kNow + 3'600'000);
  // Pause and resume each raise the version by one.
  EXPECT_EQ(resumed->version, 2u);

  ScheduleChange bad;
  bad.when = When{};
  bad.when->every_minutes = 2;
  EXPECT_EQ(schedule_edit(*orch_, "s-00000001", bad).error().message, "every_minutes must be at least 5");
  ScheduleChange change;
  change.when = When{};
  // One digit for the hour is accepted and stored in the padded form, "07:30".
  change.when->at = "7:30";
  auto edited = schedule_edit(*orch_, "s-00000001", change);
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->when.at, "07:30");
  EXPECT_EQ(edited->when.tz, "UTC");
  EXPECT_EQ(edited->says, "every day at 07:30");
  // Version 3, not 4: the refused edit above wrote nothing.
  EXPECT_EQ(orch_->schedules().get("s-00000001").value().version, 3u);

  auto removed = schedule_discard(*orch_, "s-00000001");
  // The outer value says that the store transaction worked, the inner one that there was a
  // schedule to remove.
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE(orch_->schedules().get("s-00000001").has_value());
  // Discarding an absent schedule is a success with an empty value, not an error.
  EXPECT_FALSE(*schedule_discard(*orch_, "s-00000001"));

  std::vector<std::string> kinds;
  for (const auto& event : testing::drain(feed)) {
    if (std::holds_alternative<ev::ScheduleChanged>(event.kind)) kinds.push_back("changed");
    if (std::holds_alternative<ev::Unscheduled>(event.kind)) kinds.push_back("unscheduled");
  }
  // Neither the refused edit nor the second discard leaves an event, so four remain.
  EXPECT_EQ(kinds, (std::vector<std::string>{"changed", "changed", "changed", "unscheduled"}));
}

TEST_F(ScheduleOperations, AStoppedWaitChangesNothing) {
  add("s-00000001");
  // While the test holds the schedule lock, the pause cannot get it and must wait; the stop
  // already requested then ends that wait at once.
  auto held = orch_->schedules().lock().try_acquire();
  ASSERT_TRUE(held);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(schedule_pause(*orch_, "s-00000001", stop.get_token()));
  EXPECT_FALSE(orch_->schedules().get("s-00000001").value().paused);
}

TEST_F(ScheduleOperations, OpenRuns) {
  add("s-00000001");
  // Running and queued count as open, done does not, which makes 2 of these 3.
  for (auto [id, state] : {std::pair{"t-1", TaskState::running}, {"t-2", TaskState::done}, {"t-3", TaskState::queued}}) {
    auto task = testing::task_of(id, "writer", state);
    task.schedule = "s-00000001";
    testing::add_task(*orch_, task);
  }
  EXPECT_EQ(schedule_open_runs(*orch_, "s-00000001"), 2u);
  EXPECT_EQ(schedule_open_runs(*orch_, "s-00000002"), 0u);
}

TEST_F(ScheduleOperations, RunsNewestFirst) {
  add("s-00000001");
  // Two tasks share the time 7, so the greater id, t-c, comes before t-b; t-a follows with 5, and
  // the limit of 3 cuts off t-d.
  for (auto [id, created] : {std::pair{"t-a", 5}, {"t-c", 7}, {"t-b", 7}, {"t-d", 1}}) {
    auto task = testing::task_of(id, "writer", TaskState::done);
    task.schedule = "s-00000001";
    task.created_ms = created;
    testing::add_task(*orch_, task);
  }
  // Belongs to no schedule, so it must not show up among the runs.
  testing::add_task(*orch_, testing::task_of("t-other", "writer", TaskState::done));
  std::vector<std::string> ids;
  for (const auto& task : schedule_runs(*orch_, "s-00000001", 3)) ids.push_back(task.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t-c", "t-b", "t-a"}));
  EXPECT_TRUE(schedule_runs(*orch_, "s-00000001", 0).empty());
}

TEST_F(ScheduleOperations, Unschedule) {
  add("s-00000001");
  EXPECT_EQ(unschedule(*orch_, "s-00000001")->id, "s-00000001");
  // The first call emptied the state, so the id is now unknown.
  EXPECT_EQ(unschedule(*orch_, "s-00000001").error().message, "no schedule `s-00000001`; nothing is scheduled");
}

}  // namespace
}  // namespace qiv::orchestrate
