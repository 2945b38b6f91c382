#include "qiv/orchestrate/state/schedules.hpp"

#include <utility>

#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

std::optional<ScheduleRecord> OrchSchedules::get(std::string_view id) const {
  auto s = orch_.state();
  auto it = s->schedules.find(id);
  if (it == s->schedules.end()) return std::nullopt;
  return it->second;
}

std::vector<ScheduleRecord> OrchSchedules::list() const {
  std::vector<ScheduleRecord> out;
  auto s = orch_.state();
  out.reserve(s->schedules.size());
  for (const auto& [id, schedule] : s->schedules) out.push_back(schedule);
  return out;
}

std::vector<TaskRecord> OrchSchedules::runs(std::string_view id) const {
  std::vector<TaskRecord> out;
  auto s = orch_.state();
  for (const auto& [task, entry] : s->tasks) {
    if (entry.record.schedule == id) out.push_back(entry.record);
  }
  return out;
}

std::optional<ScheduleTasks> OrchSchedules::tasks_of(const ScheduleRecord& schedule) const {
  auto s = orch_.state();
  if (!s->schedules.contains(schedule.id)) return std::nullopt;
  ScheduleTasks out;
  for (const auto& [id, entry] : s->tasks) {
    if (entry.record.schedule == schedule.id) out.runs.push_back(entry.record);
  }
  if (schedule.last_task) {
    if (auto it = s->tasks.find(*schedule.last_task); it != s->tasks.end()) out.last = it->second.record;
  }
  return out;
}

void OrchSchedules::put(ScheduleRecord schedule) {
  auto s = orch_.state();
  auto it = s->schedules.find(schedule.id);
  if (it == s->schedules.end()) {
    auto id = schedule.id;
    s->schedules.emplace(std::move(id), std::move(schedule));
    return;
  }
  if (it->second.version > schedule.version) return;
  it->second = std::move(schedule);
}

void OrchSchedules::erase(std::string_view id) {
  auto s = orch_.state();
  if (auto it = s->schedules.find(id); it != s->schedules.end()) s->schedules.erase(it);
}

void OrchSchedules::reload(std::vector<ScheduleRecord> schedules) {
  auto s = orch_.state();
  s->schedules.clear();
  for (auto& schedule : schedules) {
    auto id = schedule.id;
    s->schedules.insert_or_assign(std::move(id), std::move(schedule));
  }
}

CancellableMutex& OrchSchedules::lock() { return orch_.schedule_lock_; }

}  // namespace qiv::orchestrate
