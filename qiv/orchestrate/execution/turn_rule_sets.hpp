// The rule sets of a task's turn: those bound to the task, its owner agent
// and its project (the first binding of a name decides its version), then
// the newest "group-<name>" set of each group the owner is in, in the
// owner's order. Failures are logged and leave the sets that could be read.
#pragma once

#include <vector>

#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

std::vector<RuleSet> task_turn_rule_sets(Orchestrator& orch, const TaskRecord& task);

}  // namespace qiv::orchestrate
