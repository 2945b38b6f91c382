/*
 * Runs the slot decision against a real store in a temporary directory. The fixture holds a
 * definition and an activation that agree, so a due slot is cleared by default, and each case
 * spoils one thing before writing the records again. Changes to the fixture's members reach the
 * store only through a new put.
 */
#include "qiv/orchestrate/schedules/automation_occurrence.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kSlot = 1791190800000;
constexpr std::uint64_t kHour = 3'600'000;

class AutomationOccurrenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    // The definition and activation below share revision 2 and the id "ag-1"; a mismatch in either
    // makes the transaction refuse a slot that could otherwise run.
    store_ = *opened;
    definition_.id = "a-1";
    definition_.project = "p1";
    definition_.enabled = true;
    definition_.active_revision = 2;
    definition_.activation = "ag-1";
    activation_.id = "ag-1";
    activation_.revision = 2;
    activation_.phase = ActivationPhase::active;
  }

  // Overwrites all three records, so a test can call it repeatedly to start its next case from a
  // known state.
  void put_all(ScheduleRecord schedule) {
    ASSERT_TRUE(store::store_record_put(*store_, kDefinitionKind, "a-1", "p1", rec::write_value(definition_)));
    ASSERT_TRUE(store::store_record_put(*store_, kActivationKind, "ag-1", "p1",
                                        rec::write_value(PreparedActivation{activation_, {}})));
    ASSERT_TRUE(store::store_record_put(*store_, kScheduleKind, schedule.id, "p1", schedule.write_json()));
  }

  static ScheduleRecord owned() {
    ScheduleRecord schedule;
    schedule.id = "s-00000001";
    schedule.project = "p1";
    schedule.target = "a-1";
    // An hour before the slot, so the slot does not count as older than the target.
    schedule.target_since_ms = kSlot - kHour;
    schedule.when.every_minutes = 60;
    schedule.next_ms = kSlot;
    return schedule;
  }

  std::expected<AutomationOccurrence, OrchError> occur(std::uint64_t now) {
    return schedule_automation_occurrence_txn(*store_, "p1", "s-00000001", now);
  }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  Definition definition_;
  Activation activation_;
};

TEST_F(AutomationOccurrenceTest, ADueSlotIsClearedWithTheActivation) {
  put_all(owned());
  auto cleared = occur(kSlot);
  ASSERT_TRUE(cleared) << cleared.error().message;
  ASSERT_TRUE(cleared->activation);
  EXPECT_EQ(cleared->activation->value.id, "ag-1");
  // Version 0 shows that clearing a slot leaves the schedule unwritten.
  EXPECT_EQ(cleared->schedule.version, 0u);
}

// The cases follow the order of the checks in the transaction, each one passing the checks before
// it. The first runs on an empty store.
TEST_F(AutomationOccurrenceTest, Refusals) {
  EXPECT_EQ(occur(kSlot).error().message, "the schedule is unavailable");
  auto untargeted = owned();
  untargeted.target.reset();
  put_all(untargeted);
  EXPECT_EQ(occur(kSlot).error().message, "this schedule does not target an automation");
  ASSERT_TRUE(*store::store_record_delete(*store_, kDefinitionKind, "a-1"));
  // Only the schedule is put back, now with its target; put_all would restore the definition just
  // deleted.
  ASSERT_TRUE(store::store_record_put(*store_, kScheduleKind, "s-00000001", "p1", owned().write_json()));
  EXPECT_EQ(occur(kSlot).error().message, "the automation is unavailable");

  definition_.activation.reset();
  put_all(owned());
  EXPECT_EQ(occur(kSlot).error().message, "the automation has no activation");
  definition_.activation = "ag-1";
  activation_.phase = ActivationPhase::prepared;
  put_all(owned());
  EXPECT_EQ(occur(kSlot).error().message, "the automation activation changed");
  activation_.phase = ActivationPhase::active;
  // The phase is right again, but revision 1 no longer matches the definition's active revision 2.
  activation_.revision = 1;
  put_all(owned());
  EXPECT_EQ(occur(kSlot).error().message, "the automation activation changed");
  ASSERT_TRUE(*store::store_record_delete(*store_, kActivationKind, "ag-1"));
  activation_.revision = 2;
  // Written alone because put_all would bring back the deleted activation.
  ASSERT_TRUE(store::store_record_put(*store_, kDefinitionKind, "a-1", "p1", rec::write_value(definition_)));
  EXPECT_EQ(occur(kSlot).error().message, "the activation is unavailable");
}

TEST_F(AutomationOccurrenceTest, SlotsLetGo) {
  // Disabled: left due, nothing written.
  definition_.enabled = false;
  put_all(owned());
  auto waiting = occur(kSlot);
  EXPECT_FALSE(waiting->activation);
  EXPECT_EQ(waiting->schedule.version, 0u);

  // Late with skip: missed, and on to the slot after it, still to come.
  definition_.enabled = true;
  auto skip = owned();
  skip.if_missed = IfMissed::skip;
  put_all(skip);
  // One millisecond past 900,000 late, which together with IfMissed::skip makes the slot missed
  // instead of run.
  auto missed = occur(kSlot + 900'001);
  EXPECT_FALSE(missed->activation);
  EXPECT_EQ(missed->schedule.missed, 1u);
  EXPECT_EQ(missed->schedule.version, 1u);
  EXPECT_EQ(missed->schedule.next_ms, kSlot + kHour);

  // A slot before the schedule got its target is skipped, never run.
  auto early = owned();
  // Equal to the slot, the edge case: the comparison includes equality, so the slot is still
  // skipped.
  early.target_since_ms = kSlot;
  put_all(early);
  auto skipped = occur(kSlot + 1);
  EXPECT_FALSE(skipped->activation);
  EXPECT_EQ(skipped->schedule.skipped, 1u);
  EXPECT_EQ(skipped->schedule.next_ms, kSlot + kHour);
  // Read back from the store to show that the counter was saved and not just returned.
  auto stored = *find_schedule_record(*store_, "p1", "s-00000001");
  EXPECT_EQ(stored->skipped, 1u);
}

}  // namespace
}  // namespace qiv::orchestrate
