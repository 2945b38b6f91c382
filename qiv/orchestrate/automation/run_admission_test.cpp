/*
 * Drives the schedule dispatcher and Run now against a stored project with the automation
 * admissions plugged in, then checks the run, the schedule and the events that an admission leaves
 * behind. The fixture replaces the step that would take an admitted run further with one that
 * notes its id, so the stored run can be read just as admission wrote it. Expected run ids are
 * computed from project, automation and origin before or beside the call, which ties each test to
 * the rule that equal starts share one id.
 */
#include "qiv/orchestrate/automation/run_admission.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/run_now.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kSlot = testing::kRunSlot;  // 2023-11-14T23:00Z

// An active automation that a schedule starts every hour.
class RunAdmission : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    save_automation(R"([{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go on?","inputs":[]}}])",
                    std::nullopt, "Hourly", false);
    with_automation_admission(dispatch_);
    // The admissions filled in above leave the driving of a run to the caller, so this callback
    // has to be set as well. Its list shows how many runs were handed on.
    dispatch_.settle_automation_run = [this](Orchestrator&, const std::string& run) -> std::expected<void, OrchError> {
      settled_.push_back(run);
      return {};
    };
  }

  // Built with the fixture, before SetUp saves the hourly schedule, so its slots do not depend on
  // the machine's own zone.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  ScheduleDispatchServices dispatch_;
  std::vector<std::string> settled_;
};

TEST_F(RunAdmission, ADueSlotAdmitsOneRunAndAdvancesTheSchedule) {
  auto feed = orch_->events().subscribe();
  const RunOrigin origin = ScheduleOrigin{"s-00000001", kSlot};
  const std::string run_id = execution_id_digest("p1", "a-1", origin);
  // The tick comes one second after the slot. The next slot is still counted from the slot,
  // 3,600,000 ms later, so a late tick does not shift the schedule.
  EXPECT_EQ(dispatch_due_schedules(*orch_, dispatch_, kSlot + 1000), std::vector<std::string>{run_id});
  EXPECT_EQ(settled_, std::vector<std::string>{run_id});
  auto run = load_run(*store_, "p1", run_id);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->phase, RunPhase::pending);
  EXPECT_EQ(run->activation, "ag-1");
  auto schedule = *find_schedule_record(*store_, "p1", "s-00000001");
  EXPECT_EQ(schedule->last_task, run_id);
  EXPECT_EQ(schedule->runs, 1u);
  EXPECT_EQ(schedule->next_ms, kSlot + 3'600'000);
  EXPECT_EQ(orch_->schedules().get("s-00000001").value().next_ms, kSlot + 3'600'000);
  EXPECT_TRUE(orch_->work().item(run->work).has_value());
  auto events = testing::drain(feed);
  // The new work item is announced before the run that refers to it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::Work>(events[0].kind));
  EXPECT_EQ(std::get<ev::Automation>(events[1].kind).run, run_id);

  // The same occurrence again is answered with its run and writes nothing.
  PreparedStart again;
  again.origin = origin;
  again.automation = "a-1";
  again.revision = 1;
  again.prepared.value.id = "ag-1";
  // A different time from the first start. The id follows from the origin alone, so this still
  // lands on the same run.
  again.timer_ms = kSlot + 2000;
  auto replay = admit_run(*orch_, again);
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(replay->run.id, run_id);
  EXPECT_FALSE(replay->work_created);
  // The feed was drained before the replay, so this one event is the replay's own.
  EXPECT_EQ(testing::drain(feed).size(), 1u);
  EXPECT_FALSE(load_run_if_any(*store_, "p1", "ar-none").value());
  EXPECT_EQ(load_run(*store_, "p1", "ar-none").error().message, "the automation execution is unavailable");
}

TEST_F(RunAdmission, RunNowOfAnAutomationScheduleOncePerKey) {
  auto first = schedule_run(*orch_, dispatch_, "s-00000001", "press-1");
  ASSERT_TRUE(first) << first.error().message;
  // The key is part of the origin, so another key would give another run id.
  EXPECT_EQ(*first, execution_id_digest("p1", "a-1", ScheduleManualOrigin{"s-00000001", "press-1"}));
  auto again = schedule_run(*orch_, dispatch_, "s-00000001", "press-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  // The second request finds the receipt admission stored and starts nothing.
  EXPECT_EQ(settled_.size(), 1u);
  auto receipt = find_schedule_manual_receipt(*orch_, "s-00000001", "press-1");
  // The outer test is for a read that succeeded, the inner one for a receipt that exists.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->kind, ScheduleExecutionKind::automation);
  // A tab inside the key is enough to have it refused.
  auto bad = schedule_run(*orch_, dispatch_, "s-00000001", "a\tb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "an execution needs a bounded trigger identity");
}

}  // namespace
}  // namespace qiv::orchestrate
