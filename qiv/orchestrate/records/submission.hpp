// Submission: the stored record of one admitted request for work, kind
// "orch_work_submission", id the submission key (the receipt's id).
//
// Written: receipt, target, spec, artifacts ([] when none), rules ([] when
// none) and agent (null when none) always; images only when it holds a
// picture. Read from an object (the first five required) or an array of 5 to
// 7 elements. Writing fails only when an artifact's created_at cannot be
// written as RFC 3339 text.
//
//   auto value = submission.write_json();          // expected<Json, WriteError>
//   auto read = Submission::from_value(*value);
//
// The submission key names a request for good: the same project, sender
// (origin) and sender's request key always give the same key, so a request
// sent twice finds the submission stored the first time.
//
//   auto key = submission_key(project, "webhook", request_key);   // "wr-" + 64 hex digits
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kSubmissionKind = "orch_work_submission";

struct Submission {
  WorkReceipt receipt;
  WorkTarget target;
  TaskSpec spec;
  std::vector<qiv::Artifact> artifacts;
  std::vector<RuleBinding> rules;
  std::optional<AgentSpec> agent;
  std::vector<TaskImage> images;

  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  [[nodiscard]] static std::expected<Submission, rec::ReadError> from_value(const Json& value);
};

inline constexpr std::size_t kOriginMaxBytes = 64;
inline constexpr std::size_t kRequestKeyMaxBytes = 256;

// "wr-" and the BLAKE3 hex of the compact text [project,origin,request].
// Refuses an origin outside 1 to 64 bytes or a request key outside 1 to 256
// bytes ("a submission needs an origin and a bounded request key"); the
// project is not checked.
[[nodiscard]] std::expected<std::string, OrchError> submission_key(std::string_view project, std::string_view origin,
                                                                   std::string_view request);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Submission> {
  using T = qiv::orchestrate::Submission;
  static constexpr std::string_view name = "Submission";
  static constexpr auto fields = Table{required("receipt", &T::receipt),
                                       required("target", &T::target),
                                       required("spec", &T::spec),
                                       required("artifacts", &T::artifacts),
                                       required("rules", &T::rules),
                                       defaulted("agent", &T::agent, always),
                                       defaulted("images", &T::images, omit_empty)};
};
