/*
 * Implements TaskRecord's JSON entry points, which hand over to the record layer, and the stamp
 * that ties a task to the process executing it.
 */
#include "qiv/orchestrate/records/task_record.hpp"

#include "qiv/core/process_identity.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

Json TaskRecord::write_json() const { return rec::write_value(*this); }

std::expected<TaskRecord, rec::ReadError> TaskRecord::read_json(const Json& value) {
  return rec::read<TaskRecord>(value);
}

void TaskRecord::stamp_execution(std::string owner) {
  // The parameter hides the member `owner`, the task's agent, which stays unchanged.
  execution_owner = std::move(owner);
  pid = current_process_id();
  pid_start = current_process_start();
}

void TaskRecord::clear_execution() {
  execution_owner.reset();
  pid.reset();
  pid_start.reset();
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::TaskRecord);
