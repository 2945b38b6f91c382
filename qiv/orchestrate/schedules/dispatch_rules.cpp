/*
 * Works out what becomes of a due slot by editing the caller's schedule copy in place, with no
 * locking, storing or posting of its own. decide_slot first folds the last run's end into the
 * failure streak, then settles on one outcome. For a start, scheduled_run_spec builds the task,
 * and record_failed_start sets the wait if admission refuses it. Ends of runs reach the same
 * streak through note_run_end; both paths share the `counted` id, so a run end seen by both is
 * added once.
 */
#include "qiv/orchestrate/schedules/dispatch_rules.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"

namespace qiv::orchestrate {
namespace {

bool is_late(std::uint64_t slot_ms, std::uint64_t now_ms) {
  // The first comparison protects the unsigned subtraction, which would wrap to a huge value for a
  // slot still ahead. The limit itself is not late: 900000 ms after the slot is on time, 900001 is
  // late.
  return now_ms > slot_ms && now_ms - slot_ms > kScheduleLateMs;
}

bool ends_with_letter(const std::string& text) {
  if (text.empty()) return false;
  const char last = text.back();
  return (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
}

}  // namespace

void count_one(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) counter += 1;
}

void count_finished_run(ScheduleRecord& schedule, const ScheduleLastRun& run, bool cancelled_resets) {
  if (is_unfinished(run.state) || schedule.counted == run.id) return;
  // Marked before the state is looked at, so a cancelled run that leaves the streak alone is still
  // used up: a later call with `cancelled_resets` true returns early and does not reset it.
  schedule.counted = run.id;
  if (run.state == TaskState::failed) {
    count_one(schedule.failures);
  } else if (run.state == TaskState::done || cancelled_resets) {
    schedule.failures = 0;
  }
}

void record_failed_start(ScheduleRecord& schedule, std::uint64_t slot_ms, std::uint64_t now_ms, std::string error) {
  schedule.admission_slot_ms = slot_ms;
  schedule.admission_error = std::move(error);
  // Stops at the largest value instead of wrapping to 0, which would make `failures - 1` below
  // wrap as well.
  const std::uint32_t failures =
      schedule.admission_failures == std::numeric_limits<std::uint32_t>::max() ? schedule.admission_failures
                                                                                : schedule.admission_failures + 1;
  schedule.admission_failures = failures;
  // The shift is capped at 6: failure 1 waits 300000 ms, failure 2 waits 600000, and failure 7
  // onwards 19200000.
  const std::uint64_t delay = kStartRetryBaseMs << std::min<std::uint32_t>(failures - 1, 6);
  schedule.admission_retry_ms =
      now_ms > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max() : now_ms + delay;
  if (failures >= 3) {
    schedule.paused = true;
    schedule.next_ms.reset();
  }
}

std::string pause_after_failures(ScheduleRecord& schedule) {
  schedule.paused = true;
  schedule.next_ms.reset();
  return fmt::format("Paused after {} runs in a row did not finish. Ask to resume it when the cause is fixed.",
                     schedule.failures);
}

SlotOutcome decide_slot(ScheduleRecord& schedule, const SlotFacts& facts, std::uint64_t slot_ms,
                        std::uint64_t now_ms) {
  // Has to come before the limit check: a streak of 2 plus a last run that failed makes 3 and
  // pauses in this same call.
  if (facts.last) count_finished_run(schedule, *facts.last, true);
  SlotOutcome outcome;
  if (facts.slot_task) {
    count_one(schedule.runs);
    schedule.last_ms = slot_ms;
    schedule.last_task = facts.slot_task;
    outcome.decision = SlotDecision::behind;
  } else if (schedule.failures >= kScheduleFailureLimit) {
    outcome.decision = SlotDecision::pause;
    outcome.note = pause_after_failures(schedule);
    return outcome;
  } else if (is_late(slot_ms, now_ms) && schedule.if_missed == IfMissed::skip) {
    count_one(schedule.missed);
    if (schedule.when.once) {
      outcome.note = fmt::format(
          "Did not run: nothing was running at {}, and this schedule lets a missed run go.",
          run_time_text(schedule.when, slot_ms, now_ms));
    }
    outcome.decision = SlotDecision::missed;
  } else if (facts.open == 0 || (facts.open == 1 && schedule.overlap)) {
    outcome.decision = SlotDecision::start;
    // Returns before advance_next, so `next_ms` stays on this slot for admission, or for another
    // try if the start fails.
    return outcome;
  } else {
    count_one(schedule.skipped);
    outcome.decision = SlotDecision::skipped;
  }
  schedule.advance_next(slot_ms, now_ms);
  return outcome;
}

TaskSpec scheduled_run_spec(const ScheduleRecord& schedule, std::uint64_t slot_ms, std::uint64_t now_ms) {
  TaskSpec spec = schedule.task;
  std::string line = "This is the run scheduled for " + run_time_text(schedule.when, slot_ms, now_ms);
  // A time such as "Mon 11:00 CEST" already ends in its zone; "Mon 09:00" does not and becomes
  // "Mon 09:00 (UTC)".
  if (schedule.when.tz && !ends_with_letter(line)) line += " (" + *schedule.when.tz + ")";
  line += ".";
  if (is_late(slot_ms, now_ms)) {
    line += " It starts late, at " + run_time_text(schedule.when, now_ms, now_ms) + ": nothing ran at that time.";
  }
  const std::string old_context(plain::trim(spec.context));
  spec.context = old_context.empty() ? line : line + "\n" + old_context;
  spec.max_attempts = schedule.retries + 1;
  spec.retry_delay_ms = kScheduledRunRetryDelayMs;
  return spec;
}

RunEndAccount note_run_end(ScheduleRecord& schedule, const ScheduleLastRun& ended) {
  RunEndAccount account;
  if (schedule.last_task != ended.id) return account;
  account.save = true;
  count_finished_run(schedule, ended, false);
  // A schedule already paused, or with no slot left to stop, gets no second pause or note.
  if (schedule.failures >= kScheduleFailureLimit && !schedule.paused && schedule.next_ms) {
    account.pause_note = pause_after_failures(schedule);
  }
  return account;
}

}  // namespace qiv::orchestrate
