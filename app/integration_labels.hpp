// The plain words people see for the CAD, games and 3D-asset actions and for
// the results of delegating to another agent: a label while an action runs,
// a phrase when it ends and the question that asks for approval. Answers
// depend only on the arguments; an action it does not know gets no text, so
// the interaction engine's own labels answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/interact/interaction/labels.hpp"

namespace qiv::app {

class IntegrationLabels final : public interact::LabelProvider {
 public:
  std::optional<std::string> activity_line(std::string_view action, const Json& input) const override;
  std::optional<std::string> result_summary(std::string_view action, bool ok, std::string_view output) const override;
  std::optional<std::string> approval_label(const runtime::ApprovalRequest& request) const override;
};

// "writer done task t-7 intro: two paragraphs" -> "writer finished intro: two
// paragraphs"; nothing unless the first line reads "<agent> <state> task t-…".
std::optional<std::string> delegation_phrase(std::string_view result);

}  // namespace qiv::app
