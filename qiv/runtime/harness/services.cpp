/*
 * Supplies a turn's fallbacks: no offer text when the capability source or its note is absent or
 * blank, and the action name when the classifier is an empty std::function.
 */
#include "qiv/runtime/harness/services.hpp"

#include "qiv/core/text.hpp"

namespace qiv::runtime::harness {

std::optional<std::string> can_be_added_text(const CapabilitySource* source) {
  if (!source) return std::nullopt;
  auto text = source->connectable_note();
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return text;
}

std::string approval_class(const ApprovalClassifier& classifier, std::string_view action, const Json& input) {
  if (classifier) return classifier(action, input);
  return std::string(action);
}

}  // namespace qiv::runtime::harness
