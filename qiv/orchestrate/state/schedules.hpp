// The orchestrator's schedules as one face: copies of the schedules the
// project's memory holds, taken under the state lock, and the puts that bring
// memory in line with what the store committed.
//
//   auto schedule = orch.schedules().get(id);          // a copy, or none
//   auto stored = QIV_TRY(store_edit_schedule_tx(...)); // outside any lock here
//   orch.schedules().put(stored);
//
// Memory follows the store: a change is committed first and put after, so a
// reader between the two sees the schedule as it was. Every stored write
// raises a schedule's version, and a put never replaces a newer copy with an
// older one, so two changes that reach memory out of order leave the newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// What a due schedule weighs of one of its tasks.
struct ScheduleRun {
  std::string id;
  TaskState state = TaskState::pending;
  std::optional<std::uint64_t> slot;
};

// A schedule's tasks as the task table holds them at one moment; only what
// the schedule weighs of each is copied out of the lock.
struct ScheduleTasks {
  std::vector<ScheduleRun> runs;    // the tasks whose schedule it is, by id
  std::optional<ScheduleRun> last;  // its last_task, when the table holds it
};

// What a due slot weighs of a schedule's tasks, gathered in the lock
// without copying each task out.
struct ScheduleSlotTasks {
  std::optional<ScheduleRun> last;       // its last_task, when the table holds it
  std::uint32_t open = 0;                // its tasks that have not finished
  std::optional<std::string> slot_task;  // the first by id of its tasks of the slot
};

class OrchSchedules {
 public:
  explicit OrchSchedules(Orchestrator& orch) : orch_(orch) {}

  // A copy of the schedule; none for an unknown id.
  std::optional<ScheduleRecord> get(std::string_view id) const;
  // Copies of every schedule, by id.
  std::vector<ScheduleRecord> list() const;
  // Copies of the tasks whose schedule is `id`, by id.
  std::vector<TaskRecord> runs(std::string_view id) const;
  // The schedule's tasks, read with the schedule under one hold of the lock;
  // none when memory no longer holds the schedule.
  std::optional<ScheduleTasks> tasks_of(const ScheduleRecord& schedule) const;
  // The same, reduced to what a due slot at `slot_ms` weighs.
  std::optional<ScheduleSlotTasks> slot_tasks(const ScheduleRecord& schedule, std::uint64_t slot_ms) const;

  // Takes a stored copy in, unless memory holds a newer version of it.
  void put(ScheduleRecord schedule);
  void erase(std::string_view id);
  // Memory holds exactly these, as a fresh read of the store gave them.
  void reload(std::vector<ScheduleRecord> schedules);

  // Serialises every change of a schedule and the accounting of an ended
  // scheduled task; taken before the state lock.
  CancellableMutex& lock();

 private:
  Orchestrator& orch_;
};


}  // namespace qiv::orchestrate
