/*
 * Passes both JSON directions to the generic record code, which works from the tables in the
 * header.
 */
#include "qiv/core/records/project_memory.hpp"

namespace qiv {

std::expected<void, rec::WriteError> ProjectMemory::write_json(std::string& sink) const {
  return rec::try_append_text(sink, *this);
}

std::expected<ProjectMemory, rec::ReadError> ProjectMemory::read_json(std::string_view text) {
  return rec::read_text<ProjectMemory>(text);
}

}  // namespace qiv
