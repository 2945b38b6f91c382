/*
 * Builds the row that lists show for a schedule, by turning its derived state into a short status
 * text. schedule_status_row takes the clock once, asks scheduled_run_state for the state, and
 * reads the last task for the times the state alone does not carry. The outcome text is made
 * first, because several states reuse it as their status.
 */
#include "qiv/orchestrate/schedules/schedule_status.hpp"

#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

// For a schedule with a target, last_task is the id of an automation run, so a lookup among tasks
// finds none unless a task has that id.
std::optional<TaskRecord> last_task_of(Orchestrator& orch, const ScheduleRecord& schedule) {
  if (!schedule.last_task) return std::nullopt;
  return orch.tasks().get(*schedule.last_task);
}

std::optional<std::string> last_text(const ScheduleRecord& schedule, const std::optional<TaskRecord>& task,
                                     std::uint64_t now_ms) {
  if (!task) return std::nullopt;
  // A task without a finish time is dated by its creation, so an outcome still has a time to show.
  const std::uint64_t at = task->finished_ms.value_or(task->created_ms);
  if (task->state == TaskState::done) return "ran " + run_time_text(schedule.when, at, now_ms);
  if (task->state == TaskState::failed) return "did not finish " + run_time_text(schedule.when, at, now_ms);
  return std::nullopt;
}

std::string next_or_last(const ScheduleRecord& schedule, const std::optional<std::string>& last,
                         std::uint64_t now_ms) {
  // A coming run wins over a past one; with neither, the status is empty.
  if (schedule.next_ms) return "next " + run_time_text(schedule.when, *schedule.next_ms, now_ms);
  return last.value_or("");
}

}  // namespace

ScheduleStatusRow schedule_status_row(Orchestrator& orch, const ScheduleRecord& schedule) {
  const std::uint64_t now = orch.now_ms();
  const ScheduleState state = scheduled_run_state(orch, schedule);
  const std::optional<TaskRecord> task = last_task_of(orch, schedule);
  ScheduleStatusRow row{schedule.id, schedule.says, schedule.task.objective, schedule.runs, state, {},
                        last_text(schedule, task, now)};
  switch (state) {
    case ScheduleState::running:
      row.status = "running now";
      break;
    case ScheduleState::asking:
      row.status = "waits for you";
      break;
    case ScheduleState::retrying:
      // The state and the task come from two separate reads, so the task may be gone, or its retry
      // time cleared, by now. Both cases get a text instead of a dereference of nothing.
      if (!task) {
        row.status = next_or_last(schedule, row.last, now);
      } else if (task->retry_at_ms) {
        row.status = "trying again at " + run_time_text(schedule.when, *task->retry_at_ms, now);
      } else {
        row.status = "trying again";
      }
      break;
    case ScheduleState::paused:
      row.status = "paused";
      break;
    case ScheduleState::failed:
      // Shows the failure even when a next run is set. An automation that failed has no task here,
      // so its status is empty.
      row.status = row.last.value_or("");
      break;
    case ScheduleState::scheduled:
    case ScheduleState::succeeded:
      row.status = next_or_last(schedule, row.last, now);
      break;
  }
  return row;
}

}  // namespace qiv::orchestrate
