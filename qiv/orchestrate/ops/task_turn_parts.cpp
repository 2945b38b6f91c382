/*
 * Supplies the tools and the step gate that a task's turn asks for through its config.
 * with_task_turn_parts stores the two functions there, and each call gets the orchestrator and the
 * task as arguments, so nothing is kept between turns. Whether the task belongs to a run decides
 * which agents tools it is given.
 */
#include "qiv/orchestrate/ops/task_turn_parts.hpp"

#include <memory>
#include <utility>

#include "qiv/orchestrate/agent_tools/project_tools.hpp"
#include "qiv/orchestrate/agent_tools/work_tools.hpp"
#include "qiv/orchestrate/automation/automation_agents.hpp"
#include "qiv/orchestrate/automation/execution_guard.hpp"
#include "qiv/orchestrate/automation/run_approvals.hpp"
#include "qiv/orchestrate/groups/setup_tools.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

runtime::AdapterList task_turn_agent_tools(Orchestrator& orch, const TurnToolRequest& turn) {
  runtime::AdapterList adapters;
  // A run's task whose request lacks the run, or which has no step, gets neither kind of agents
  // tools but still passes the setup and work checks below.
  if (!turn.task.run) {
    auto agents = project_agent_tool_config(orch, turn.agent.name, turn.task.id);
    // The offer must be set before the config is moved into the adapter.
    if (own_chat_turn_of_model_agent(turn.task, turn.agent)) {
      agents.schedule_offer = schedule_tool_offer(orch, turn.agent.spec, turn.task, turn.agent);
    }
    adapters.push_back(std::make_shared<ProjectAgentTools>(std::move(agents)));
  } else if (turn.run && turn.task.execution_step) {
    // A step's task delegates under the run, with the run's agents tools.
    adapters.push_back(std::make_shared<AutomationAgentTools>(
        DelegationContext{orch.upgrade_self(), *turn.run, *turn.task.execution_step, turn.task.id, nullptr}));
  }
  for (auto& adapter : setup_tool_adapters(orch, turn.task, turn.agent)) adapters.push_back(std::move(adapter));
  if (offers_work_later(turn.task, turn.agent)) {
    adapters.push_back(std::make_shared<WorkTools>(orch.weak_from_this(), turn.agent.name, turn.task.id));
  }
  return adapters;
}

// A task without a gate leaves at QIV_TRY with the error, so a guard is built only from an
// authority that was found.
std::expected<StepTurnGate, OrchError> task_step_gate(Orchestrator& orch, const TaskRecord& task) {
  auto gate = QIV_TRY(automation_task_gate(orch, task));
  return StepTurnGate{std::make_shared<ExecutionGuard>(std::move(gate.authority)), std::move(gate.approvals)};
}

void with_task_turn_parts(TaskTurnConfig& config) {
  config.agent_tools = task_turn_agent_tools;
  config.step_gate = task_step_gate;
}

}  // namespace qiv::orchestrate
