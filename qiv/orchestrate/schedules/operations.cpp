/*
 * Carries out the operations on schedules: create, edit, pause, resume, remove, list, and look
 * after their runs. A change takes the schedule lock, commits in the store, then updates the
 * orchestrator's memory and emits an event, so memory does not get ahead of what was committed.
 * Input is checked before the lock is taken. Stopping a waiting retry is left until the lock has
 * been released.
 */
#include "qiv/orchestrate/schedules/operations.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

// The shared path for pause, resume and edit. `transaction` runs under the lock and receives the
// error to return if the record is missing; it is called before this function returns, so callers
// may capture their arguments by reference.
template <typename Tx>
std::expected<ScheduleRecord, OrchError> change_schedule(Orchestrator& orch, std::string_view id,
                                                         std::stop_token stop, Tx&& transaction) {
  auto held = orch.schedules().lock().acquire(std::move(stop));
  // Acquiring the lock fails when the stop token fires while waiting. Nothing has been changed by
  // then.
  if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
  const OrchError not_found = schedule_not_found_error(orch, id);
  // The store settles the race; memory follows only what committed.
  std::expected<ScheduleRecord, OrchError> stored = transaction(not_found);
  if (!stored) return std::unexpected(std::move(stored).error());
  // Memory is updated before the event goes out, so a listener that looks the schedule up finds
  // the new version.
  orch.schedules().put(*stored);
  orch.events().emit(ev::ScheduleChanged{stored->id, stored->agent, stored->says, stored->paused});
  return stored;
}

}  // namespace

// Names the known schedules from memory, so the reader of the refusal can pick a valid id; with
// none, it says that nothing is scheduled.
OrchError schedule_not_found_error(Orchestrator& orch, std::string_view id) {
  std::string ids;
  for (const auto& schedule : orch.schedules().list()) ids += (ids.empty() ? "" : ", ") + schedule.id;
  if (ids.empty()) return orch_refusal(fmt::format("no schedule `{}`; nothing is scheduled", id));
  return orch_refusal(fmt::format("no schedule `{}`; the schedules are {}", id, ids));
}

std::expected<ScheduleRecord, OrchError> schedule_pause(Orchestrator& orch, std::string_view id,
                                                        std::stop_token stop) {
  auto paused = QIV_TRY(change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_pause_schedule_tx(orch.store(), orch.project_id(), id, not_found);
  }));
  // A failed run may be waiting to be tried again, and without this it would start although its
  // schedule is paused. The pause is committed first, and an error there returns before any task
  // is touched.
  schedule_cancel_retry(orch, paused);
  return paused;
}

std::expected<ScheduleRecord, OrchError> schedule_resume(Orchestrator& orch, std::string_view id,
                                                         std::stop_token stop) {
  return change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_resume_schedule_tx(orch.store(), orch.project_id(), id, not_found, orch.now_ms());
  });
}

std::expected<ScheduleRecord, OrchError> schedule_edit(Orchestrator& orch, std::string_view id,
                                                       ScheduleChange change, std::stop_token stop) {
  // The timing is checked before the lock is taken, so a bad one is refused with nothing written.
  // The checked form replaces what the caller gave.
  if (change.when) {
    auto checked = change.when->checked(orch.now_ms());
    if (!checked) return std::unexpected(orch_refusal(std::move(checked).error()));
    change.when = std::move(*checked);
  }
  return change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_edit_schedule_tx(orch.store(), orch.project_id(), id, not_found, change, orch.now_ms());
  });
}

// Takes no lock itself; `unschedule` holds the schedule lock around it. A missing record is not an
// error here but an empty result, and in that case memory stays as it is and no event is sent.
std::expected<std::optional<ScheduleRecord>, OrchError> schedule_discard(Orchestrator& orch, std::string_view id) {
  auto removed = store_remove_schedule_tx(orch.store(), orch.project_id(), id);
  if (!removed) return std::unexpected(std::move(removed).error());
  if (*removed) {
    orch.schedules().erase(id);
    orch.events().emit(ev::Unscheduled{(*removed)->id, (*removed)->agent, (*removed)->says});
  }
  return removed;
}

std::expected<ScheduleRecord, OrchError> unschedule(Orchestrator& orch, std::string_view id, std::stop_token stop) {
  // Declared outside the locked block because the record is needed after the lock is released,
  // when it is gone from both the store and memory.
  std::optional<ScheduleRecord> removed;
  {
    auto held = orch.schedules().lock().acquire(std::move(stop));
    if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
    removed = QIV_TRY(schedule_discard(orch, id));
    if (!removed) return std::unexpected(schedule_not_found_error(orch, id));
  }
  schedule_cancel_retry(orch, *removed);
  return std::move(*removed);
}

// Newest first, with ties in creation time broken by the larger id so that the order is the same
// on every call. The cut comes after the sort, so `limit` keeps the most recent runs.
std::vector<TaskRecord> schedule_runs(Orchestrator& orch, std::string_view id, std::size_t limit) {
  std::vector<TaskRecord> runs = orch.schedules().runs(id);
  std::ranges::sort(runs, [](const TaskRecord& a, const TaskRecord& b) {
    return a.created_ms != b.created_ms ? a.created_ms > b.created_ms : a.id > b.id;
  });
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

std::uint32_t schedule_open_runs(Orchestrator& orch, std::string_view id) {
  std::uint32_t open = 0;
  for (const auto& task : orch.schedules().runs(id)) {
    // Unfinished includes a run waiting for its retry, not just one that is working.
    if (is_unfinished(task.state)) open += 1;
  }
  return open;
}

std::vector<ScheduleRecord> schedules_list(Orchestrator& orch) {
  std::vector<ScheduleRecord> list = orch.schedules().list();
  std::ranges::stable_sort(list, [](const ScheduleRecord& a, const ScheduleRecord& b) {
    // Schedules with a next run come first, soonest at the top, and those without one, such as
    // paused schedules, go last. Once this line has passed, both sides have a time or neither
    // does, so the next line dereferences only when both are set.
    if (a.next_ms.has_value() != b.next_ms.has_value()) return a.next_ms.has_value();
    if (a.next_ms != b.next_ms) return *a.next_ms < *b.next_ms;
    return a.created_ms < b.created_ms;
  });
  return list;
}

std::expected<ScheduleRecord, OrchError> schedule_create(Orchestrator& orch, std::string agent, TaskSpec task,
                                                         const When& when, const ScheduleOptions& options,
                                                         std::stop_token stop) {
  // Read once, so that the timing check and the first slot are worked out from the same moment.
  const std::uint64_t now = orch.now_ms();
  auto checked = when.checked(now);
  if (!checked) return std::unexpected(orch_refusal(std::move(checked).error()));
  {
    const auto found = orch.agents().get(agent);
    if (!found) return std::unexpected(unknown_agent_error(agent));
    if (found->state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  }
  if (plain::trim(task.objective).empty()) {
    return std::unexpected(orch_refusal("a task needs an objective"));
  }
  if (!task.images.empty()) return std::unexpected(orch_refusal("a schedule cannot carry pictures"));
  // The agent and the task are moved away here, so every check on them has to come before this
  // line.
  auto schedule = ScheduleRecord::create(orch.project_id(), std::move(agent), std::move(task), std::move(*checked), now);
  // An empty slot straight after creation means that the time lies in the past. Storing it would
  // leave a schedule that never becomes due.
  if (!schedule.next_ms) {
    return std::unexpected(orch_refusal(fmt::format("{} has passed; give a time still to come", schedule.says)));
  }
  if (options.if_missed) schedule.if_missed = *options.if_missed;
  if (options.overlap) schedule.overlap = *options.overlap;
  // A request for more than five retries is lowered without a refusal: 9 becomes 5, while 2 stays
  // 2.
  if (options.retries) schedule.retries = std::min<std::uint32_t>(*options.retries, 5);

  auto held = orch.schedules().lock().acquire(std::move(stop));
  if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
  auto stored = QIV_TRY(store_create_schedule_tx(orch.store(), orch.project_id(), std::move(schedule)));
  orch.schedules().put(stored);
  // Only the event's text is clipped to 300; the stored task keeps its whole objective.
  orch.events().emit(ev::Scheduled{stored.id, stored.agent, clip_trimmed(stored.task.objective, 300), stored.says});
  return stored;
}

// The lock is held from the read to the save, so no other locked operation can change the record
// in between and have its change overwritten by this copy. A stop or an unknown id ends quietly,
// as there is no result to report it in.
void schedule_mark_own_agent(Orchestrator& orch, std::string_view id, std::stop_token stop) {
  auto held = orch.schedules().lock().acquire(std::move(stop));
  if (!held) return;
  std::optional<ScheduleRecord> copy = orch.schedules().get(id);
  if (!copy) return;
  copy->own_agent = true;
  schedule_save(orch, *copy);
}

void schedule_cancel_retry(Orchestrator& orch, const ScheduleRecord& schedule) {
  if (!schedule.last_task) return;
  {
    const auto task = orch.tasks().get(*schedule.last_task);
    // Limits the stop to a run that is waiting to be tried again. An unfinished run with no retry
    // time is left to go on, so pausing or removing a schedule does not cut off work in progress.
    if (!task || !is_unfinished(task->state) || !task->retry_at_ms) return;
  }
  orch.tasks().tree_stop(*schedule.last_task, StopReason::cancelled());
}

void prune_schedule_tasks(Orchestrator& orch, std::string_view id) {
  std::vector<std::string> pruned;
  {
    std::vector<TaskRecord> candidates;
    for (auto& task : orch.schedules().runs(id)) {
      // Leaves out runs that something else may still depend on: those unfinished, tied to an
      // item, with child tasks or with a handoff key. They do not count towards the number kept
      // either.
      if (!is_unfinished(task.state) && !task.item && task.children.empty() && !task.handoff_key) {
        candidates.push_back(std::move(task));
      }
    }
    std::ranges::stable_sort(candidates, [](const TaskRecord& a, const TaskRecord& b) {
      return a.created_ms > b.created_ms;
    });
    // After the sort, the first `kKeptScheduleRuns` entries are the newest and stay. With two
    // candidates above that number, the two oldest are removed; with fewer, the loop does not run.
    for (std::size_t i = kKeptScheduleRuns; i < candidates.size(); ++i) pruned.push_back(candidates[i].id);
  }
  // Works from the collected ids, once the copied task records have been dropped.
  for (const auto& task : pruned) {
    orch.tasks().remove(task);
    // A record left behind is pruned again at the next start.
    (void)store::store_record_delete(orch.store(), "orch_task", task);
  }
}

}  // namespace qiv::orchestrate
