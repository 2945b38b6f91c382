/*
 * Picks the setup adapters for one turn in two steps, first by where the task came from and then
 * by the agent's own tool patterns, and ties each adapter to that agent and task.
 */
#include "qiv/orchestrate/groups/setup_tools.hpp"

#include <algorithm>
#include <memory>

#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/groups/groups_tool.hpp"
#include "qiv/orchestrate/groups/role_tool.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

bool turn_allows_setup_tools(const TaskRecord& task) {
  return task.person && !task.run && !task.schedule && std::holds_alternative<ExternalOrigin>(task.origin);
}

runtime::AdapterList setup_tool_adapters(Orchestrator& orch, const TaskRecord& task, const AgentRecord& agent) {
  runtime::AdapterList out;
  if (!turn_allows_setup_tools(task)) return out;
  // One matching pattern is enough, and an agent with no patterns gets neither tool.
  const auto admits = [&](std::string_view action) {
    return std::ranges::any_of(agent.spec.tools, [&](const std::string& p) { return tool_pattern_matches(p, action); });
  };
  // weak_from_this gives a usable reference only while the orchestrator is owned by a shared_ptr;
  // otherwise it would be empty.
  if (admits(kRoleSetAction)) out.push_back(std::make_shared<RoleTool>(orch.weak_from_this(), agent.name, task.id));
  if (admits(kGroupsSetAction)) {
    out.push_back(std::make_shared<GroupsTool>(orch.weak_from_this(), agent.name, task.id));
  }
  return out;
}

}  // namespace qiv::orchestrate
