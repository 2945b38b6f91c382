/*
 * Pauses an agent by suspending it and asking its running tasks to stop, and resumes it by having
 * its state computed again; both first refuse when its work is live elsewhere.
 */
#include "qiv/orchestrate/execution/agent_pause.hpp"

#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> pause_agent(Orchestrator& orch, std::string_view agent) {
  QIV_TRY(agent_live_elsewhere_check(orch, agent));
  const auto found = orch.agents().get(agent);
  if (!found) return std::unexpected(unknown_agent_error(agent));
  if (found->state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  // Copied before the state changes, so the loop below asks exactly the tasks that were listed at
  // this point.
  const std::vector<std::string> running = found->running;
  orch.agents().update_state(agent, AgentState::suspended);
  for (const auto& task : running) orch.tasks().run_stop(task, StopReason::suspend());
  return {};
}

std::expected<void, OrchError> resume_agent(Orchestrator& orch, std::string_view agent) {
  QIV_TRY(agent_live_elsewhere_check(orch, agent));
  const auto current = orch.agents().state_of(agent);
  if (!current) return std::unexpected(unknown_agent_error(agent));
  // Unlike pausing, this does not refuse a terminated agent: the call succeeds and changes
  // nothing.
  if (*current == AgentState::suspended) orch.agents().recompute_state(agent, true);
  return {};
}

}  // namespace qiv::orchestrate
