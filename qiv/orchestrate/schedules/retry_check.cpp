/*
 * Holds a task back until its retry time, and gives up early when the run is stopped or its
 * schedule no longer wants it. The wait sleeps in short ticks and rereads the schedule from the
 * store before each one. The result tells the caller whether to run the attempt.
 */
#include "qiv/orchestrate/schedules/retry_check.hpp"

#include <algorithm>

#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

RetryCheck retry_schedule_check(Orchestrator& orch, std::string_view task) {
  std::optional<std::string> schedule_id;
  if (auto found = orch.tasks().get(task)) schedule_id = std::move(found->schedule);
  if (!schedule_id) return {};
  auto value = store::store_record_get(orch.store(), kScheduleKind, *schedule_id);
  if (!value) return {true, "could not read the schedule before retry: " + value.error().message};
  // A removed schedule is an expected end, so it stops the task without a note, as a pause does.
  if (!*value) return {true, std::nullopt};
  auto schedule = ScheduleRecord::from_value(**value);
  if (!schedule) return {true, "could not read the schedule before retry: " + schedule.error().message};
  if (schedule->paused) return {true, std::nullopt};
  return {};
}

bool task_retry_wait(Orchestrator& orch, std::string_view task, std::stop_token stop, const Clock* given) {
  const auto real = system_clock();
  const Clock& clock = given ? *given : *real;
  std::optional<std::uint64_t> retry_at;
  if (auto found = orch.tasks().get(task)) retry_at = found->retry_at_ms;
  if (!retry_at) return true;
  const std::uint64_t now = given ? given->unix_ms() : orch.now_ms();
  // A retry already due returns before the requeue, so the task never shows as waiting.
  if (now >= *retry_at) {
    orch.tasks().clear_retry_at(task);
    return true;
  }
  orch.tasks().requeue(task, TaskState::queued, "trying again at " + local_time_text(*retry_at, now));

  const auto token = orch.tasks().run_token(task);
  // Joins the run token and the caller's stop into one source, since the sleep takes one token. A
  // callback registered after its stop was requested runs at once, so an earlier stop is not lost.
  std::stop_source ended;
  std::stop_callback on_token(token->stop_token(), [&ended] { ended.request_stop(); });
  std::stop_callback on_stop(stop, [&ended] { ended.request_stop(); });
  // The subtraction cannot wrap below zero: a retry time at or before now has returned above.
  const auto deadline = later(clock.now(), std::chrono::milliseconds(*retry_at - now));
  for (;;) {
    // Tested before the deadline, so a stop wins even when the retry is due.
    if (ended.stop_requested()) return false;
    if (clock.now() >= deadline) {
      orch.tasks().clear_retry_at(task);
      return true;
    }
    if (auto check = retry_schedule_check(orch, task); check.stop) {
      // The task ends cancelled with the note as its error.
      if (check.note) log::warn(kOrchestratorLog, *check.note, {{"task", std::string(task)}});
      orch.tasks().run_stop(task, check.note ? StopReason::cancelled_because(*check.note) : StopReason::cancelled());
      return false;
    }
    // The last tick is cut to the deadline: with 600 ms to wait, the sleeps are 250, 250 and about
    // 100 ms.
    const auto tick = std::min(deadline, later(clock.now(), kRetryCheckPeriod));
    if (!clock.sleep_until(tick, ended.get_token())) return false;
  }
}

}  // namespace qiv::orchestrate
