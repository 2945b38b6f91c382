/*
 * Answers reads and applies writes of schedules against the orchestrator's in-memory state,
 * holding that state for the length of a call and handing results out as copies, so a caller keeps
 * nothing that points into the tables. Task reads go through the task table's per-schedule index
 * instead of walking the table. Writes touch memory alone: put lets versions decide, while erase
 * and reload ignore them.
 */
#include "qiv/orchestrate/state/schedules.hpp"

#include <utility>

#include "qiv/orchestrate/state/orchestrator.hpp"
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

namespace {
// With the state locked: `take` of each task whose schedule is `id`, by id,
// read through the table's index of each schedule's tasks.
template <typename Take>
auto schedule_tasks(const OrchestratorState& s, std::string_view id, const Take& take) {
  std::vector<decltype(take(std::declval<const TaskRecord&>()))> out;
  const auto& tasks = s.tasks.of_schedule(id);
  out.reserve(tasks.size());
  for (const auto& [task, entry] : tasks) {
    // The index lists a task under the schedule it was entered with, and a record can come to name
    // another in place. A task entered under s-1 that now names s-2 is still listed for s-1, and
    // this test leaves it out.
    if (entry->second.record.schedule == id) out.push_back(take(entry->second.record));
  }
  return out;
}

ScheduleRun run_of(const TaskRecord& task) { return ScheduleRun{task.id, task.state, task.slot}; }
}  // namespace

std::vector<TaskRecord> OrchSchedules::runs(std::string_view id) const {
  auto s = orch_.state();
  return schedule_tasks(*s, id, [](const TaskRecord& task) { return task; });
}

std::optional<ScheduleTasks> OrchSchedules::tasks_of(const ScheduleRecord& schedule) const {
  auto s = orch_.state();
  if (!s->schedules.contains(schedule.id)) return std::nullopt;
  ScheduleTasks out;
  out.runs = schedule_tasks(*s, schedule.id, run_of);
  // The id comes from the caller's copy, which may be older than the schedule in memory. It is
  // looked up in the whole table, so the task is found even if its record names another schedule.
  if (schedule.last_task) {
    if (auto it = s->tasks.find(*schedule.last_task); it != s->tasks.end()) out.last = run_of(it->second.record);
  }
  return out;
}

std::optional<ScheduleSlotTasks> OrchSchedules::slot_tasks(const ScheduleRecord& schedule,
                                                           std::uint64_t slot_ms) const {
  auto s = orch_.state();
  if (!s->schedules.contains(schedule.id)) return std::nullopt;
  ScheduleSlotTasks out;
  out.open = s->tasks.open_of_schedule(schedule.id);
  out.slot_task = s->tasks.slot_task_of(schedule.id, slot_ms);
  if (schedule.last_task) {
    if (auto it = s->tasks.find(*schedule.last_task); it != s->tasks.end()) out.last = run_of(it->second.record);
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
  // Equal versions replace: with 3 held, a put of 2 is dropped, while 3 or 4 is taken.
  if (it->second.version > schedule.version) return;
  it->second = std::move(schedule);
}

void OrchSchedules::erase(std::string_view id) {
  auto s = orch_.state();
  if (auto it = s->schedules.find(id); it != s->schedules.end()) s->schedules.erase(it);
}

void OrchSchedules::reload(std::vector<ScheduleRecord> schedules) {
  auto s = orch_.state();
  // Clearing first lets a reload bring a version lower than the one held; of two records with one
  // id, the later stays.
  s->schedules.clear();
  for (auto& schedule : schedules) {
    auto id = schedule.id;
    s->schedules.insert_or_assign(std::move(id), std::move(schedule));
  }
}

CancellableMutex& OrchSchedules::lock() { return orch_.schedule_lock_; }

OrchSchedules Orchestrator::schedules() { return OrchSchedules(*this); }

}  // namespace qiv::orchestrate
