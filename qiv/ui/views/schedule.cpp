/*
 * Turns schedules and their runs into flat views for display, reading the orchestrator without
 * changing a schedule here. schedule_views filters the list and builds each entry through
 * schedule_view, while schedule_runs looks up the schedule first because its timing is needed to
 * word each run's time.
 */
#include "qiv/ui/views/schedule.hpp"

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_status.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"

namespace qiv::ui {

namespace {

// What the page says a run waits on: its turn while it queues behind
// another task of its agent or behind the model account's capacity.
std::optional<std::string> run_waiting_on(const orchestrate::TaskRecord& task) {
  // A finished task shows no wait even if `waiting_on` is still set, and `waits_turn` without
  // `waiting_on` shows nothing.
  if (!is_unfinished(task.state) || !task.waiting_on) return std::nullopt;
  if (task.waits_turn) return "its turn";
  return task.waiting_on;
}

}  // namespace

ScheduleView schedule_view(orchestrate::Orchestrator& orch, const orchestrate::ScheduleRecord& schedule) {
  // State, status and last come from this computed row; the other fields come from the record,
  // with `next` worded against the current time.
  const orchestrate::ScheduleStatusRow row = orchestrate::schedule_status_row(orch, schedule);
  ScheduleView view;
  view.target = schedule.target;
  view.version = schedule.version;
  view.admission_error = schedule.admission_error;
  view.admission_retry_ms = schedule.admission_retry_ms;
  view.id = schedule.id;
  view.agent = schedule.agent;
  view.objective = schedule.task.objective;
  view.context = schedule.task.context;
  view.says = schedule.says;
  view.tz = schedule.when.tz;
  view.next_ms = schedule.next_ms;
  view.next = orchestrate::schedule_next_text(schedule, orch.now_ms());
  view.paused = schedule.paused;
  view.state = std::string(orchestrate::schedule_state_name(row.state));
  view.status = row.status;
  view.last = row.last;
  view.chat = schedule.task.report_to;
  view.runs = schedule.runs;
  view.missed = schedule.missed;
  view.skipped = schedule.skipped;
  view.last_task = schedule.last_task;
  return view;
}

std::vector<ScheduleView> schedule_views(orchestrate::Orchestrator& orch,
                                         const std::optional<std::string>& conversation) {
  std::vector<ScheduleView> out;
  for (const auto& schedule : orchestrate::schedules_list(orch)) {
    // With a conversation given, a schedule that reports to no chat is left out too.
    if (conversation && schedule.task.report_to != conversation) continue;
    out.push_back(schedule_view(orch, schedule));
  }
  return out;
}

std::vector<interact::RunView> schedule_runs(orchestrate::Orchestrator& orch, std::string_view id, std::size_t limit) {
  const auto schedule = orch.schedules().get(id);
  if (!schedule) return {};
  // Read once, so that all runs are worded against the same moment.
  const std::uint64_t now = orch.now_ms();
  std::vector<interact::RunView> out;
  for (const auto& task : orchestrate::schedule_runs(orch, id, limit)) {
    interact::RunView run;
    run.task = task.id;
    run.state = task.state;
    // A run that has not started yet is shown at its creation time.
    run.at_ms = task.started_ms.value_or(task.created_ms);
    run.at = orchestrate::run_time_text(schedule->when, run.at_ms, now);
    run.result = task.result;
    if (task.error) run.error = person_error_text_of(*task.error);
    run.outputs = task.outputs;
    run.attempts = task.attempts;
    run.waiting_on = run_waiting_on(task);
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace qiv::ui
