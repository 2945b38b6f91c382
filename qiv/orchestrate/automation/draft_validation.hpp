// The one validation of automation drafts, and its failure as an issue on a
// section of the editor.
//
//   auto checked = validate_draft(draft, orch.now_ms());   // normalised, or the first failure
//   auto issues = draft_issues(draft, orch.now_ms());      // [] or [{step, field, message}]
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

// The draft check with the schedules' own timing check at `now_ms`: the
// normalised draft (a schedule's timing in normal form, allowed actions by
// name), or the first failure in the fixed order.
[[nodiscard]] std::expected<Draft, OrchError> validate_draft(Draft draft, std::uint64_t now_ms);

struct ValidationIssue {
  std::optional<std::string> step;  // the step it belongs to; none for the whole draft
  std::string field;                // the editor section: "Name", "Start", "Inputs", ...
  std::string message;

  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

// No issue for a draft that passes, else the one issue of its first failure.
std::vector<ValidationIssue> draft_issues(const Draft& draft, std::uint64_t now_ms);

// The notice of a scheduled draft with a required input: no one is there to
// give it.
std::vector<ValidationIssue> schedule_inputs_unsupported_notice(const Draft& draft);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ValidationIssue> {
  using T = qiv::orchestrate::ValidationIssue;
  static constexpr std::string_view name = "ValidationIssue";
  static constexpr auto fields = Table{defaulted("step", &T::step, always), required("field", &T::field),
                                       required("message", &T::message)};
};
