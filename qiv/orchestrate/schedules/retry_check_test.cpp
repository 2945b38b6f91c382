/*
 * Covers the answers of the schedule check for a waiting task: go on, stop silently, or stop with
 * a note. The tests change the schedule through the store alone, which is where the check reads
 * it.
 */
#include "qiv/orchestrate/schedules/retry_check.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

class RetryCheckTest : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ScheduleRecord schedule;
    schedule.id = "s-00000001";
    schedule.project = "p1";
    schedule.agent = "writer";
    schedule.task.objective = "report";
    schedule.when.every_minutes = 60;
    // Stored after the orchestrator was opened and not loaded into its state; the check still
    // finds it.
    ASSERT_TRUE(store_create_schedule_tx(*store_, "p1", schedule));
    // t-1 belongs to the schedule, while t-2 has none and so is never held back by one.
    auto scheduled = testing::task_of("t-1", "writer", TaskState::queued);
    scheduled.schedule = "s-00000001";
    testing::add_task(*orch_, scheduled);
    testing::add_task(*orch_, testing::task_of("t-2", "writer", TaskState::queued));
  }
  std::shared_ptr<Orchestrator> orch_;
  const OrchError not_found_ = orch_refusal("no schedule");
};

TEST_F(RetryCheckTest, WaitsWhileTheScheduleStillWantsTheRun) {
  EXPECT_FALSE(retry_schedule_check(*orch_, "t-1").stop);
  EXPECT_FALSE(retry_schedule_check(*orch_, "t-2").stop);  // no schedule
  EXPECT_FALSE(retry_schedule_check(*orch_, "t-9").stop);  // unknown
}

TEST_F(RetryCheckTest, APausedOrRemovedScheduleStopsTheTaskWithoutANote) {
  ASSERT_TRUE(store_pause_schedule_tx(*store_, "p1", "s-00000001", not_found_));
  auto paused = retry_schedule_check(*orch_, "t-1");
  EXPECT_TRUE(paused.stop);
  EXPECT_FALSE(paused.note);
  // Removal follows the pause on the same schedule, so the second check meets a missing record,
  // not a paused one.
  ASSERT_TRUE(store_remove_schedule_tx(*store_, "p1", "s-00000001"));
  auto removed = retry_schedule_check(*orch_, "t-1");
  EXPECT_TRUE(removed.stop);
  EXPECT_FALSE(removed.note);
}

TEST_F(RetryCheckTest, AnUnreadableScheduleStopsTheTaskWithANote) {
  // Overwrites the record with an empty object: the store read succeeds, but turning the value
  // into a schedule fails, and that error makes the note.
  ASSERT_TRUE(store::store_record_put(*store_, std::string(kScheduleKind), "s-00000001", "p1", Json::object()));
  auto check = retry_schedule_check(*orch_, "t-1");
  EXPECT_TRUE(check.stop);
  ASSERT_TRUE(check.note);
  EXPECT_TRUE(check.note->starts_with("could not read the schedule before retry: ")) << *check.note;
}

}  // namespace
}  // namespace qiv::orchestrate
