/*
 * Checks the slot rules on plain records, without a store or an orchestrator. Most cases start
 * from one hourly schedule due at 09:00 UTC, change the few fields that matter, call a rule and
 * read back both the answer and the edited record. The first tests fix the order of the rules and
 * what each writes; the later ones cover the failure streak, the text given to a run and the waits
 * after failed starts.
 */
#include "qiv/orchestrate/schedules/dispatch_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/core/time_zone.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kRuleSlot = 1791190800000;  // Mon 2026-10-05T09:00Z
constexpr std::uint64_t kMinute = 60'000;
// Written out instead of using kScheduleLateMs, so that moving that limit in either direction
// fails one of the boundary cases below.
constexpr std::uint64_t kLate = 900'000;

ScheduleRecord hourly(IfMissed if_missed = IfMissed::once) {
  ScheduleRecord schedule;
  schedule.id = "s-00000001";
  schedule.when.cron = "0 * * * *";
  schedule.when.tz = "UTC";
  schedule.next_ms = kRuleSlot;
  schedule.if_missed = if_missed;
  schedule.task.objective = "report";
  return schedule;
}

class DispatchRules : public ::testing::Test {
 protected:
  // Pins the computer's zone to UTC during each test, because the expected texts depend on it:
  // whether a zone abbreviation is printed changes with it.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
};

TEST_F(DispatchRules, RulesInOrder) {
  struct Case {
    const char* name;
    SlotFacts facts;
    std::uint64_t now;
    IfMissed if_missed;
    bool overlap;
    std::uint32_t failures;
    SlotDecision decision;
  };
  const ScheduleLastRun running{"t-1", TaskState::running};
  // Several rows satisfy more than one rule, which is what pins the order. The first is also late
  // under skip, has three failures and an open run, yet must come out as behind. The row late by
  // 15 min 1 ms has an open run, yet must be missed and not skipped.
  const Case cases[] = {
      {"a slot already started", {std::nullopt, 1, "t-9"}, kRuleSlot + 20 * kLate, IfMissed::skip, false, 3,
       SlotDecision::behind},
      {"three failures", {}, kRuleSlot, IfMissed::once, false, 3, SlotDecision::pause},
      {"late by 15 min 1 ms, skip", {running, 1, std::nullopt}, kRuleSlot + kLate + 1, IfMissed::skip, false, 0,
       SlotDecision::missed},
      {"late by 15 min, skip", {}, kRuleSlot + kLate, IfMissed::skip, false, 0, SlotDecision::start},
      {"late, once", {}, kRuleSlot + kLate + 1, IfMissed::once, false, 0, SlotDecision::start},
      {"one open run, overlap", {running, 1, std::nullopt}, kRuleSlot, IfMissed::once, true, 0, SlotDecision::start},
      {"one open run", {running, 1, std::nullopt}, kRuleSlot, IfMissed::once, false, 0, SlotDecision::skipped},
      {"two open runs, overlap", {running, 2, std::nullopt}, kRuleSlot, IfMissed::once, true, 0,
       SlotDecision::skipped},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, since decide_slot edits the one it is given.
    auto schedule = hourly(c.if_missed);
    schedule.overlap = c.overlap;
    schedule.failures = c.failures;
    auto outcome = decide_slot(schedule, c.facts, kRuleSlot, c.now);
    EXPECT_EQ(outcome.decision, c.decision) << c.name;
  }
}

TEST_F(DispatchRules, WhatEachRuleWrites) {
  auto behind = hourly();
  // At 09:20 the slot's task already exists, so the record takes over its id and moves on to
  // 10:00.
  decide_slot(behind, {std::nullopt, 1, "t-9"}, kRuleSlot, kRuleSlot + 20 * kMinute);
  EXPECT_EQ(behind.runs, 1u);
  EXPECT_EQ(behind.last_ms, kRuleSlot);
  EXPECT_EQ(behind.last_task, "t-9");
  EXPECT_EQ(behind.next_ms, kRuleSlot + 60 * kMinute);

  auto missed = hourly(IfMissed::skip);
  // 200 minutes after 09:00 is 12:20. The slots at 10:00, 11:00 and 12:00 have gone by too, but a
  // single miss is counted and the next slot is 13:00.
  auto outcome = decide_slot(missed, {}, kRuleSlot, kRuleSlot + 200 * kMinute);
  EXPECT_EQ(missed.missed, 1u);
  EXPECT_FALSE(outcome.note);
  EXPECT_EQ(missed.next_ms, kRuleSlot + 240 * kMinute);  // the first slot after now

  auto once = hourly(IfMissed::skip);
  once.when.once = true;
  // Differs from the computer's zone, so the note has to show local time with its abbreviation:
  // 09:00 UTC is 11:00 CEST on that day.
  once.when.tz = "Europe/Madrid";
  outcome = decide_slot(once, {}, kRuleSlot, kRuleSlot + kLate + 1);
  EXPECT_EQ(outcome.note, "Did not run: nothing was running at Mon 11:00 CEST, and this schedule lets a missed run go.");
  EXPECT_FALSE(once.next_ms);

  auto skipped = hourly();
  skipped.when.once = true;
  decide_slot(skipped, {ScheduleLastRun{"t-1", TaskState::running}, 1, std::nullopt}, kRuleSlot, kRuleSlot);
  EXPECT_EQ(skipped.skipped, 1u);
  EXPECT_FALSE(skipped.next_ms);  // a one-time schedule's only slot

  auto worn = hourly();
  // At the largest value the counter must stay put; a plain increment would turn it into 0.
  worn.skipped = std::numeric_limits<std::uint32_t>::max();
  decide_slot(worn, {ScheduleLastRun{"t-1", TaskState::running}, 1, std::nullopt}, kRuleSlot, kRuleSlot);
  EXPECT_EQ(worn.skipped, std::numeric_limits<std::uint32_t>::max());

  auto started = hourly();
  EXPECT_EQ(decide_slot(started, {}, kRuleSlot, kRuleSlot).decision, SlotDecision::start);
  EXPECT_EQ(started.next_ms, kRuleSlot);  // admission records the start

  auto failing = hourly();
  // The streak starts at 2, and the failed "t-1" has not been counted yet. The call must add it
  // first and then see 3, so the pause comes now and not one slot later.
  failing.failures = 2;
  failing.last_task = "t-1";
  outcome = decide_slot(failing, {ScheduleLastRun{"t-1", TaskState::failed}, 0, std::nullopt}, kRuleSlot, kRuleSlot);
  EXPECT_EQ(outcome.decision, SlotDecision::pause);
  EXPECT_EQ(outcome.note, "Paused after 3 runs in a row did not finish. Ask to resume it when the cause is fixed.");
  EXPECT_TRUE(failing.paused);
  EXPECT_FALSE(failing.next_ms);
  EXPECT_EQ(failing.counted, "t-1");
}

TEST_F(DispatchRules, FinishedRunsAreCountedOnce) {
  struct Case {
    TaskState state;
    bool cancelled_resets;
    std::uint32_t failures;
  };
  // Starting from a streak of 1, a failure gives 2 and done gives 0. A cancelled run gives 0 or
  // leaves 1 depending on the flag, and a running one leaves 1 because it has not ended.
  for (auto c : {Case{TaskState::failed, true, 2}, Case{TaskState::done, true, 0}, Case{TaskState::cancelled, true, 0},
                 Case{TaskState::cancelled, false, 1}, Case{TaskState::running, true, 1}}) {
    auto schedule = hourly();
    schedule.failures = 1;
    count_finished_run(schedule, {"t-1", c.state}, c.cancelled_resets);
    EXPECT_EQ(schedule.failures, c.failures) << static_cast<int>(c.state);
    // The repeat matters for the failed case, which would reach 3 if `counted` did not remember
    // the run.
    count_finished_run(schedule, {"t-1", c.state}, c.cancelled_resets);
    EXPECT_EQ(schedule.failures, c.failures) << "counted twice";
  }
}

TEST_F(DispatchRules, RunEnds) {
  auto schedule = hourly();
  schedule.last_task = "t-3";
  schedule.failures = 2;
  // "t-2" is not the schedule's last task, so its failure neither asks for a save nor touches the
  // streak of 2.
  EXPECT_FALSE(note_run_end(schedule, {"t-2", TaskState::failed}).save);
  EXPECT_EQ(schedule.failures, 2u);
  auto account = note_run_end(schedule, {"t-3", TaskState::failed});
  EXPECT_TRUE(account.save);
  EXPECT_EQ(account.pause_note,
            "Paused after 3 runs in a row did not finish. Ask to resume it when the cause is fixed.");
  EXPECT_TRUE(schedule.paused);
  EXPECT_FALSE(schedule.next_ms);
}

TEST_F(DispatchRules, RunSpecs) {
  auto schedule = hourly();
  schedule.task.context = "  earlier notes \n";
  schedule.retries = 2;
  // 14 minutes is inside the limit, so no sentence about a late start appears; the old context
  // follows on its own line, trimmed.
  auto spec = scheduled_run_spec(schedule, kRuleSlot, kRuleSlot + 14 * kMinute);
  EXPECT_EQ(spec.context, "This is the run scheduled for Mon 09:00 (UTC).\nearlier notes");
  EXPECT_EQ(spec.max_attempts, 3u);
  EXPECT_EQ(spec.retry_delay_ms, 300'000u);

  // Context made only of whitespace counts as empty, so no line break trails the run line.
  schedule.task.context = " \n ";
  spec = scheduled_run_spec(schedule, kRuleSlot, kRuleSlot + kLate + 1);
  EXPECT_EQ(spec.context,
            "This is the run scheduled for Mon 09:00 (UTC). It starts late, at Mon 09:15: nothing ran at that time.");

  schedule.when.tz = "Europe/Madrid";
  schedule.task.context.clear();
  EXPECT_EQ(scheduled_run_spec(schedule, kRuleSlot, kRuleSlot).context, "This is the run scheduled for Mon 11:00 CEST.");
  {
    // With the computer in Madrid too, the time comes without an abbreviation and the zone name is
    // added in brackets. The block ends this setting, so the check after it reads 09:00 in UTC
    // again.
    tz::ScopedComputerZone madrid(*tz::find_zone("Europe/Madrid"));
    EXPECT_EQ(scheduled_run_spec(schedule, kRuleSlot, kRuleSlot).context,
              "This is the run scheduled for Mon 11:00 (Europe/Madrid).");
  }
  schedule.when.tz.reset();
  EXPECT_EQ(scheduled_run_spec(schedule, kRuleSlot, kRuleSlot).context, "This is the run scheduled for Mon 09:00.");
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

// The waits are 5, 10 and 20 minutes, each measured from the moment of its own failure: t +
// 300000, then t + 300000 + 600000 = t + 900000, then t + 900000 + 1200000 = t + 2100000.
TEST_F(DispatchRules, FailedStartsWaitLongerAndPauseAtTheThird) {
  auto schedule = hourly();
  const std::uint64_t t = kRuleSlot + kMinute;
  record_failed_start(schedule, kRuleSlot, t, "full");
  EXPECT_EQ(schedule.admission_slot_ms, kRuleSlot);
  EXPECT_EQ(schedule.admission_error, "full");
  EXPECT_EQ(schedule.admission_failures, 1u);
  EXPECT_EQ(schedule.admission_retry_ms, t + 300'000);
  // Before the third failure the slot stays where it is, so it can be tried again.
  EXPECT_EQ(schedule.next_ms, kRuleSlot);
  record_failed_start(schedule, kRuleSlot, t + 300'000, "busy");
  EXPECT_EQ(schedule.admission_failures, 2u);
  EXPECT_EQ(schedule.admission_retry_ms, t + 900'000);
  EXPECT_FALSE(schedule.paused);
  record_failed_start(schedule, kRuleSlot, t + 900'000, "busy");
  EXPECT_EQ(schedule.admission_failures, 3u);
  EXPECT_EQ(schedule.admission_retry_ms, t + 2'100'000);
  EXPECT_TRUE(schedule.paused);
  EXPECT_FALSE(schedule.next_ms);

  auto worn = hourly();
  // With the count at its maximum the wait must still be the capped one, 300000 << 6 = 19200000
  // ms.
  worn.admission_failures = std::numeric_limits<std::uint32_t>::max();
  record_failed_start(worn, kRuleSlot, kRuleSlot, "x");
  EXPECT_EQ(worn.admission_failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(worn.admission_retry_ms, kRuleSlot + 19'200'000);
  // Adding the wait to a time 5 ms below the maximum would wrap round to an early time, so the
  // result is held at the maximum.
  record_failed_start(worn, kRuleSlot, std::numeric_limits<std::uint64_t>::max() - 5, "x");
  EXPECT_EQ(worn.admission_retry_ms, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qiv::orchestrate
