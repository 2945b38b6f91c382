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
  auto read = rec::read<SessionRecord>(value);
  if (read || !value.is_object()) return read;
  // A time of the last change that does not read (a damaged file, another
  // SQLite program's write: hour 24, February 30, "", free text) leaves the
  // chat readable, with that time unknown: the earliest instant, so that it
  // comes last newest first, until the chat changes again. Every list and
  // view of chats would otherwise fail with it.
  const auto at = value.find("updated_at");
  if (at == value.end() || timestamp_from_json(*at)) return read;
  Json mended = value;
  mended["updated_at"] = value.contains("created_at") ? value.at("created_at") : Json();
  auto again = rec::read<SessionRecord>(mended);
  if (!again) return read;
  again->updated_at = Timestamp{};
  return again;
}

}  // namespace qiv
