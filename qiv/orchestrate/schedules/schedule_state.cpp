/*
 * Works out one state for a schedule from its latest execution and puts schedules into words.
 * scheduled_run_state picks the source: without a last task the schedule is idle, with a target
 * the stored automation run decides, and otherwise the orchestrator's task does. In both paths the
 * paused flag hides only ended work, so a paused schedule still shows a run that goes on.
 * schedules_text joins the lines of schedule_line_text, which derives the state anew for each
 * line.
 */
#include "qiv/orchestrate/schedules/schedule_state.hpp"

#include <fmt/format.h>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::size_t kLineObjectiveChars = 60;

ScheduleState idle_state(const ScheduleRecord& schedule) {
  return schedule.paused ? ScheduleState::paused : ScheduleState::scheduled;
}

// The caller must have seen that last_task is set, since it is dereferenced here without a test;
// scheduled_run_state makes that test first.
ScheduleState automation_state(Orchestrator& orch, const ScheduleRecord& schedule) {
  auto run = load_automation_run(orch, *schedule.last_task);
  if (!run) {
    log::error(kOrchestratorLog, "could not read the scheduled execution state",
               {{"schedule", schedule.id}, {"error", run.error().message}});
    return ScheduleState::failed;
  }
  // Live phases return before the paused test below, ended ones after it: a paused schedule shows
  // running for a running run, but paused for a completed one.
  switch (run->phase) {
    case RunPhase::pending:
    case RunPhase::running:
      return ScheduleState::running;
    case RunPhase::waiting_approval:
      return ScheduleState::asking;
    default:
      break;
  }
  if (schedule.paused) return ScheduleState::paused;
  switch (run->phase) {
    case RunPhase::completed:
      return ScheduleState::succeeded;
    case RunPhase::cancelled:
      // A cancelled run counts neither as success nor as failure, so the schedule looks as it did
      // before it.
      return ScheduleState::scheduled;
    default:
      return ScheduleState::failed;
  }
}

}  // namespace

std::string_view schedule_state_name(ScheduleState state) {
  // The enum value is the index, so names must keep the declaration order of ScheduleState: asking
  // is 2 and reads names[2].
  return qiv::rec::EnumForm<ScheduleState>::names[static_cast<std::size_t>(state)];
}

std::string_view schedule_state_label(ScheduleState state) {
  return state == ScheduleState::asking ? "waiting for your answer" : schedule_state_name(state);
}

std::expected<Run, OrchError> load_automation_run(Orchestrator& orch, std::string_view id) {
  return load_run(orch.store(), orch.project_id(), id);
}

ScheduleState scheduled_run_state(Orchestrator& orch, const ScheduleRecord& schedule) {
  if (!schedule.last_task) return idle_state(schedule);
  if (schedule.target) return automation_state(orch, schedule);
  const auto last = orch.tasks().get(*schedule.last_task);
  // An id the tasks do not hold says nothing about an outcome, so it reads like no run at all.
  if (!last) return idle_state(schedule);
  const TaskRecord& task = *last;
  switch (task.state) {
    case TaskState::done:
      return schedule.paused ? ScheduleState::paused : ScheduleState::succeeded;
    case TaskState::failed:
      return schedule.paused ? ScheduleState::paused : ScheduleState::failed;
    case TaskState::cancelled:
      return idle_state(schedule);
    default:
      break;
  }
  // An unfinished run shows what it does, paused or not.
  if (task.question && !task.question->answer) return ScheduleState::asking;
  // Tested after the question, so a task with both an open question and a retry time shows asking.
  if (task.retry_at_ms) return ScheduleState::retrying;
  return ScheduleState::running;
}

std::string schedule_line_text(Orchestrator& orch, const ScheduleRecord& schedule) {
  std::string next;
  if (auto text = schedule_next_text(schedule, orch.now_ms()); text && !text->empty()) next = ", next " + *text;
  return fmt::format("{} ({}, {}{}, {}): {}", schedule.id, schedule.agent, schedule.says, next,
                     schedule_state_label(scheduled_run_state(orch, schedule)),
                     clip_trimmed(schedule.task.objective, kLineObjectiveChars));
}

std::string schedules_text(Orchestrator& orch, std::span<const ScheduleRecord> schedules) {
  if (schedules.empty()) return "Nothing is scheduled.";
  std::string text = "Scheduled: ";
  const std::size_t shown = std::min(schedules.size(), kScheduleListLimit);
  for (std::size_t i = 0; i < shown; ++i) text += (i ? "; " : "") + schedule_line_text(orch, schedules[i]);
  if (schedules.size() > shown) text += fmt::format("; and {} more", schedules.size() - shown);
  return text + ".";
}

}  // namespace qiv::orchestrate
