#include "qiv/core/records/session.hpp"

#include <limits>

namespace qiv {

SessionRecord SessionRecord::make(std::string id, std::string project, CarryPolicy policy,
                                  std::optional<std::string> model) {
  SessionRecord s;
  s.id = std::move(id);
  s.project = std::move(project);
  s.policy = policy;
  s.model = std::move(model);
  s.created_at = Timestamp::now();
  s.updated_at = s.created_at;
  s.execution_mode = ExecutionMode::auto_;
  return s;
}

bool SessionRecord::change_execution_mode(ExecutionMode mode) {
  if (mode == execution_mode) return false;
  execution_mode = mode;
  if (execution_mode_revision < std::numeric_limits<std::uint64_t>::max()) ++execution_mode_revision;
  return true;
}

std::expected<Json, rec::WriteError> SessionRecord::write_json() const { return rec::try_write_value(*this); }

std::expected<SessionRecord, rec::ReadError> SessionRecord::from_json(const Json& value) {
  return rec::read<SessionRecord>(value);
}

}  // namespace qiv
