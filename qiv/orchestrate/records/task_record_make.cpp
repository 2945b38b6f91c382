/*
 * Builds a new TaskRecord from a TaskSpec and the values given beside it. Members not set here,
 * such as attempts and pid, keep their header defaults.
 */
#include <utility>

#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

TaskRecord TaskRecord::make(std::string id, std::string project, std::string owner, const TaskSpec& spec,
                            std::optional<Origin> origin, Budget budget, std::vector<ArtifactRef> inputs,
                            std::uint64_t now_ms) {
  TaskRecord task;
  task.id = std::move(id);
  task.project = std::move(project);
  task.owner = std::move(owner);
  task.objective = spec.objective;
  task.context = spec.context;
  task.after = spec.after;
  task.thread = spec.thread;
  task.item = spec.item;
  task.report_to = spec.report_to;
  task.work = spec.work;
  task.person = spec.person;
  task.group_turn = spec.group_turn;
  task.reply = spec.reply;
  task.later = spec.later;
  task.retry_delay_ms = spec.retry_delay_ms;
  // Absent and 0 both become 1, while 3 stays 3; the optional is dereferenced only when it holds a
  // value.
  task.max_attempts = spec.max_attempts.value_or(0) == 0 ? 1 : *spec.max_attempts;
  task.budget = std::move(budget);
  task.origin = origin.value_or(Origin{ExternalOrigin{}});
  task.inputs = std::move(inputs);
  task.state = spec.after.empty() ? TaskState::queued : TaskState::pending;
  task.created_ms = now_ms;
  task.usage = Usage::zero();
  // Overrides the member default of true, which serves stored records without the key.
  task.reported = false;
  return task;
}

}  // namespace qiv::orchestrate
