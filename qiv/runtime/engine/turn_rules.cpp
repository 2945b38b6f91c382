/*
 * Assembles the text block and the rules tools of a turn from its bound rule sets and the
 * project's notes. Both parts are built against the same request, each with its own budget.
 */
#include "qiv/runtime/engine/turn_rules.hpp"

namespace qiv::runtime {

std::vector<std::string> default_project_notes_names() { return {std::string(kDefaultProjectNotesName)}; }

TurnRules turn_rules_build(std::vector<RuleSet> sets, const std::optional<std::filesystem::path>& project_folder,
                           std::string_view request, std::span<const std::string> candidate_names) {
  std::optional<RulesBlock> notes;
  if (project_folder) notes = project_notes_build(*project_folder, candidate_names, request, kProjectNotesBudget);
  TurnRules out;
  // tools stays null on this path, and block is empty too if there are no notes.
  if (sets.empty()) {
    out.block = std::move(notes);
    return out;
  }
  // Has to run before the sets are moved into the adapter below.
  RulesBlock rules = session_context_lines(sets, request, kBoundRulesBudget);
  out.block = notes ? RulesBlock::merge(std::move(rules), std::move(*notes)) : std::move(rules);
  out.tools = std::make_shared<RulesAdapter>(std::move(sets));
  return out;
}

}  // namespace qiv::runtime
