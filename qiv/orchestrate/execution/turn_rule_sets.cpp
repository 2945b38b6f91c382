/*
 * Collects the rule sets for one task's turn in two passes, bound sets first and then the owner's
 * group sets, and returns whatever could be read, since the caller gets no error.
 */
#include "qiv/orchestrate/execution/turn_rule_sets.hpp"

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::vector<RuleSet> task_turn_rule_sets(Orchestrator& orch, const TaskRecord& task) {
  std::vector<std::string> groups;
  // An owner that is not found leaves no groups, and the bound sets are still loaded.
  if (auto owner = orch.agents().get(task.owner)) groups = std::move(owner->spec.groups);
  std::vector<RuleSet> sets;
  const auto scopes = task_rule_scopes(task.id, task.owner, orch.project_id());
  if (auto bound = ruleset_load_for_run(orch.store(), scopes)) {
    sets = std::move(*bound);
  } else {
    log::warn(kOrchestratorLog, "could not read rule sets: " + bound.error().full_text(), {{"task", task.id}});
  }
  for (const auto& group : groups) {
    auto set = store_load_latest_rule_set(orch.store(), "group-" + group);
    if (!set) {
      log::warn(kOrchestratorLog, "could not read group rules: " + set.error().full_text(),
                {{"task", task.id}, {"group", group}});
      continue;
    }
    // A group without a stored set is passed over without a warning.
    if (*set) sets.push_back(std::move(**set));
  }
  return sets;
}

}  // namespace qiv::orchestrate
