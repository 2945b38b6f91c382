#include "qiv/orchestrate/records/submission.hpp"

namespace qiv::orchestrate {

std::expected<Json, rec::WriteError> Submission::write_json() const { return rec::try_write_value(*this); }

std::expected<Submission, rec::ReadError> Submission::from_value(const Json& value) {
  return rec::read<Submission>(value);
}

}  // namespace qiv::orchestrate
