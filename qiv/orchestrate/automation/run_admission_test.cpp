#include "qiv/orchestrate/automation/run_admission.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/automation/execution_ids.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/run_now.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kSlot = 1'700'002'800'000;  // 2023-11-14T23:00Z

// An active automation that a schedule starts every hour.
class RunAdmission : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    Revision revision;
    revision.automation = "a-1";
    revision.number = 1;
    revision.draft = testing::parse_and_read<Draft>(R"({"name":"Hourly","trigger":{"kind":"schedule","when":{"every_minutes":60}},
        "inputs":[],"steps":[{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go on?","inputs":[]}}]})");
    revision.digest = revision_content_digest(revision);
    put(kRevisionKind, revision_record_id("a-1", 1), revision);
    PreparedActivation activation;
    activation.value.id = "ag-1";
    activation.value.automation = "a-1";
    activation.value.revision = 1;
    activation.value.phase = ActivationPhase::active;
    put(kActivationKind, "ag-1", activation);
    Definition definition;
    definition.id = "a-1";
    definition.project = "p1";
    definition.revision = 1;
    definition.enabled = true;
    definition.active_revision = 1;
    definition.activation = "ag-1";
    definition.schedule = "s-00000001";
    put(kDefinitionKind, "a-1", definition);
    ScheduleRecord schedule;
    schedule.id = "s-00000001";
    schedule.project = "p1";
    schedule.target = "a-1";
    schedule.when.every_minutes = 60;
    schedule.says = "every 60 minutes";
    schedule.next_ms = kSlot;
    ASSERT_TRUE(store_create_schedule_tx(*store_, "p1", schedule));
    with_automation_admission(services_);
    services_.settle_automation_run = [this](Orchestrator&, const std::string& run) -> std::expected<void, OrchError> {
      settled_.push_back(run);
      return {};
    };
  }

  template <typename T>
  void put(std::string_view kind, std::string_view id, const T& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    }));
  }

  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
  ScheduleDispatchServices services_;
  std::vector<std::string> settled_;
};

TEST_F(RunAdmission, ADueSlotAdmitsOneRunAndAdvancesTheSchedule) {
  auto feed = orch_->subscribe();
  const RunOrigin origin = ScheduleOrigin{"s-00000001", kSlot};
  const std::string run_id = execution_id_digest("p1", "a-1", origin);
  EXPECT_EQ(dispatch_due_schedules(*orch_, services_, kSlot + 1000), std::vector<std::string>{run_id});
  EXPECT_EQ(settled_, std::vector<std::string>{run_id});
  auto run = load_run(*store_, "p1", run_id);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->phase, RunPhase::pending);
  EXPECT_EQ(run->activation, "ag-1");
  auto schedule = *store_read_schedule_tx(*store_, "p1", "s-00000001");
  EXPECT_EQ(schedule->last_task, run_id);
  EXPECT_EQ(schedule->runs, 1u);
  EXPECT_EQ(schedule->next_ms, kSlot + 3'600'000);
  EXPECT_EQ(orch_->state()->schedules.at("s-00000001").next_ms, kSlot + 3'600'000);
  EXPECT_TRUE(orch_->state()->works.contains(run->work));
  auto events = testing::drain(feed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::Work>(events[0].kind));
  EXPECT_EQ(std::get<ev::Automation>(events[1].kind).run, run_id);

  // The same occurrence again is answered with its run and writes nothing.
  PreparedStart again;
  again.origin = origin;
  again.automation = "a-1";
  again.revision = 1;
  again.prepared.value.id = "ag-1";
  again.timer_ms = kSlot + 2000;
  auto replay = admit_run(*orch_, again);
  ASSERT_TRUE(replay) << replay.error().message;
  EXPECT_EQ(replay->run.id, run_id);
  EXPECT_FALSE(replay->work_created);
  EXPECT_EQ(testing::drain(feed).size(), 1u);
  EXPECT_FALSE(load_run_if_any(*store_, "p1", "ar-none").value());
  EXPECT_EQ(load_run(*store_, "p1", "ar-none").error().message, "the automation execution is unavailable");
}

TEST_F(RunAdmission, RunNowOfAnAutomationScheduleOncePerKey) {
  auto first = schedule_run(*orch_, services_, "s-00000001", "press-1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, execution_id_digest("p1", "a-1", ScheduleManualOrigin{"s-00000001", "press-1"}));
  auto again = schedule_run(*orch_, services_, "s-00000001", "press-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  // The second request finds the receipt admission stored and starts nothing.
  EXPECT_EQ(settled_.size(), 1u);
  auto receipt = find_schedule_manual_receipt(*orch_, "s-00000001", "press-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->kind, ScheduleExecutionKind::automation);
  auto bad = schedule_run(*orch_, services_, "s-00000001", "a\tb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "an execution needs a bounded trigger identity");
}

}  // namespace
}  // namespace qiv::orchestrate
