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
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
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

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Submission> {
  using T = qiv::orchestrate::Submission;
  static constexpr std::string_view name = "Submission";
  static constexpr auto fields = std::tuple{required("receipt", &T::receipt),
                                            required("target", &T::target),
                                            required("spec", &T::spec),
                                            required("artifacts", &T::artifacts),
                                            required("rules", &T::rules),
                                            defaulted("agent", &T::agent, always),
                                            defaulted("images", &T::images, omit_empty)};
};
