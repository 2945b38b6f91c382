#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

Json TaskRecord::write_json() const { return rec::write_value(*this); }

std::expected<TaskRecord, rec::ReadError> TaskRecord::read_json(const Json& value) {
  return rec::read<TaskRecord>(value);
}

}  // namespace qiv::orchestrate
