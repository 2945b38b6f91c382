// The orchestrator's tasks as one face: copies of task records taken under
// the state lock, and changes of one record at a time that reach the store
// once the lock is released.
//
//   auto task = orch.tasks().get(id);                 // a copy, or none
//   orch.tasks().change(id, [](TaskRecord& t) { t.reported = true; });
//
// A face is a small value over its orchestrator; take one where it is used
// and keep the orchestrator, not the face.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

class OrchTasks {
 public:
  explicit OrchTasks(Orchestrator& orch) : orch_(orch) {}

  // A copy of the task; none for an unknown id.
  std::optional<TaskRecord> get(std::string_view id) const;
  // Copies of every task, oldest created_ms first, then by id.
  std::vector<TaskRecord> list() const;
  // Copies of the unfinished tasks whose question waits for an answer,
  // earliest asked first.
  std::vector<TaskRecord> open_questions() const;

  // Applies `change` to the task's record under the state lock and persists
  // the result; nothing when there is no such task. `change` sees only the
  // record and must not take the state lock.
  std::optional<TaskRecord> change(std::string_view id, const std::function<void(TaskRecord&)>& change);
  // Applies a change the store already holds: no new version, nothing
  // written. Nothing for an unknown id.
  void stored(std::string_view id, const std::function<void(TaskRecord&)>& change);
  // Takes in the stored record of a task that a store change ended, and
  // publishes it finished. Nothing for an unknown id.
  void stored_end(TaskRecord record);
  // Takes a stored record in as the task taken up again to run: the record
  // replaced, no stop request, a fresh cancel scope and run slot, no run
  // model, not finished; persisted again so that a copy of an earlier change
  // still on its way to the store cannot overwrite it. Nothing for an
  // unknown id.
  void retake(TaskRecord record);
  // Drops the task from memory (its stored record stays).
  void remove(std::string_view id);

 private:
  Orchestrator& orch_;
};

inline OrchTasks Orchestrator::tasks() { return OrchTasks(*this); }

}  // namespace qiv::orchestrate
