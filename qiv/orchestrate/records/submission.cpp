/*
 * Submissions are converted both ways through the field table of their Form, and their keys are
 * digests of a JSON array.
 */
#include "qiv/orchestrate/records/submission.hpp"

#include "qiv/core/digest.hpp"

namespace qiv::orchestrate {

std::expected<Json, rec::WriteError> Submission::write_json() const { return rec::try_write_value(*this); }

std::expected<Submission, rec::ReadError> Submission::from_value(const Json& value) {
  return rec::read<Submission>(value);
}

std::expected<std::string, OrchError> submission_key(std::string_view project, std::string_view origin,
                                                     std::string_view request) {
  if (origin.empty() || origin.size() > kOriginMaxBytes || request.empty() || request.size() > kRequestKeyMaxBytes)
    return std::unexpected(orch_refusal("a submission needs an origin and a bounded request key"));
  // The array keeps the borders between the parts: origin "ab" with request "c" hashes another
  // text than "a" with "bc".
  return prefixed_digest("wr-", Json::array({project, origin, request}));
}

}  // namespace qiv::orchestrate
