/*
 * Turns a typed approval answer into a decision by comparing it with a fixed table of words, and
 * answers with an error that quotes the word when no entry equals it.
 */
#include "qiv/interact/interaction/decision_words.hpp"

#include <utility>

namespace qiv::interact {

std::expected<runtime::ApprovalDecision, std::string> parse_approval_decision(std::string_view word) {
  using D = runtime::ApprovalDecision;
  static constexpr std::pair<std::string_view, D> kWords[] = {
      {"yes", D::allow_once}, {"once", D::allow_once},     {"allow", D::allow_once}, {"session", D::allow_session},
      {"always", D::allow_always}, {"no", D::deny}, {"deny", D::deny},
  };
  for (const auto& [known, decision] : kWords) {
    // The whole text must be equal, so "yes" with a trailing space, or an empty word, ends in the
    // error.
    if (known == word) return decision;
  }
  return std::unexpected("`" + std::string(word) + "`: answer once, session, always or deny");
}

}  // namespace qiv::interact
