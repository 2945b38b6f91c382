/*
 * Creates new project records, and hands JSON reading and writing to the generic record code,
 * which works from the field table in the header.
 */
#include "qiv/core/records/project.hpp"

#include "qiv/core/records/uuid.hpp"

namespace qiv {

Project Project::make(std::string name, std::string target) {
  Project p;
  p.id = new_uuid_v4();
  p.name = std::move(name);
  p.target = std::move(target);
  p.created_at = Timestamp::now();
  return p;
}

std::expected<void, rec::WriteError> Project::write_json(std::string& sink) const {
  return rec::try_append_text(sink, *this);
}

std::expected<Project, rec::ReadError> Project::read_json(std::string_view text) {
  return rec::read_text<Project>(text);
}

}  // namespace qiv
