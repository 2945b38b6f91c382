#include "qiv/orchestrate/schedules/operations.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {
namespace {

template <typename Tx>
std::expected<ScheduleRecord, OrchError> change_schedule(Orchestrator& orch, std::string_view id,
                                                         std::stop_token stop, Tx&& transaction) {
  auto held = orch.schedule_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
  const OrchError not_found = schedule_not_found_error(orch, id);
  std::expected<ScheduleRecord, OrchError> stored;
  {
    // The store settles the race; the state follows only what committed.
    auto s = orch.state();
    stored = transaction(not_found);
    if (!stored) return std::unexpected(std::move(stored).error());
    s->schedules.insert_or_assign(stored->id, *stored);
  }
  orch.emit_event(ev::ScheduleChanged{stored->id, stored->agent, stored->says, stored->paused});
  return stored;
}

}  // namespace

OrchError schedule_not_found_error(Orchestrator& orch, std::string_view id) {
  std::string ids;
  {
    auto s = orch.state();
    for (const auto& [key, schedule] : s->schedules) ids += (ids.empty() ? "" : ", ") + key;
  }
  if (ids.empty()) return orch_refusal(fmt::format("no schedule `{}`; nothing is scheduled", id));
  return orch_refusal(fmt::format("no schedule `{}`; the schedules are {}", id, ids));
}

std::expected<ScheduleRecord, OrchError> schedule_pause(Orchestrator& orch, std::string_view id,
                                                        std::stop_token stop) {
  return change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_pause_schedule_tx(orch.store(), orch.project_id(), id, not_found);
  });
}

std::expected<ScheduleRecord, OrchError> schedule_resume(Orchestrator& orch, std::string_view id,
                                                         std::stop_token stop) {
  return change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_resume_schedule_tx(orch.store(), orch.project_id(), id, not_found, orch.now_ms());
  });
}

std::expected<ScheduleRecord, OrchError> schedule_edit(Orchestrator& orch, std::string_view id,
                                                       ScheduleChange change, std::stop_token stop) {
  if (change.when) {
    auto checked = change.when->checked(orch.now_ms());
    if (!checked) return std::unexpected(orch_refusal(std::move(checked).error()));
    change.when = std::move(*checked);
  }
  return change_schedule(orch, id, std::move(stop), [&](const OrchError& not_found) {
    return store_edit_schedule_tx(orch.store(), orch.project_id(), id, not_found, change, orch.now_ms());
  });
}

std::expected<std::optional<ScheduleRecord>, OrchError> schedule_discard(Orchestrator& orch, std::string_view id) {
  std::expected<std::optional<ScheduleRecord>, OrchError> removed;
  {
    auto s = orch.state();
    removed = store_remove_schedule_tx(orch.store(), orch.project_id(), id);
    if (!removed) return std::unexpected(std::move(removed).error());
    if (*removed) s->schedules.erase(std::string(id));
  }
  if (*removed) {
    orch.emit_event(ev::Unscheduled{(*removed)->id, (*removed)->agent, (*removed)->says});
  }
  return removed;
}

std::expected<ScheduleRecord, OrchError> unschedule(Orchestrator& orch, std::string_view id, std::stop_token stop) {
  auto held = orch.schedule_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(orch_refusal("the schedule operation was stopped"));
  auto removed = QIV_TRY(schedule_discard(orch, id));
  if (!removed) return std::unexpected(schedule_not_found_error(orch, id));
  return std::move(*removed);
}

std::vector<TaskRecord> schedule_runs(Orchestrator& orch, std::string_view id, std::size_t limit) {
  std::vector<TaskRecord> runs;
  {
    auto s = orch.state();
    for (const auto& [task_id, entry] : s->tasks) {
      if (entry.record.schedule == id) runs.push_back(entry.record);
    }
  }
  std::ranges::sort(runs, [](const TaskRecord& a, const TaskRecord& b) {
    return a.created_ms != b.created_ms ? a.created_ms > b.created_ms : a.id > b.id;
  });
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

std::uint32_t schedule_open_runs(Orchestrator& orch, std::string_view id) {
  auto s = orch.state();
  std::uint32_t open = 0;
  for (const auto& [task_id, entry] : s->tasks) {
    const auto state = entry.record.state;
    if (entry.record.schedule == id && state != TaskState::done && state != TaskState::failed &&
        state != TaskState::cancelled) {
      open += 1;
    }
  }
  return open;
}

}  // namespace qiv::orchestrate
