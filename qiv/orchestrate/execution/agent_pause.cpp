// Pausing and resuming an agent.
#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> Orchestrator::pause_agent(std::string_view agent) {
  QIV_TRY(agent_live_elsewhere_check(*this, agent));
  std::vector<std::string> running;
  {
    auto s = state();
    auto it = s->agents.find(agent);
    if (it == s->agents.end()) return std::unexpected(no_agent_error(agent));
    if (it->second.record.state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
    running = it->second.record.running;
  }
  agents().update_state(agent, AgentState::suspended);
  for (const auto& task : running) tasks().run_stop(task, StopReason::suspend());
  return {};
}

std::expected<void, OrchError> Orchestrator::resume_agent(std::string_view agent) {
  QIV_TRY(agent_live_elsewhere_check(*this, agent));
  AgentState current;
  {
    auto s = state();
    auto it = s->agents.find(agent);
    if (it == s->agents.end()) return std::unexpected(no_agent_error(agent));
    current = it->second.record.state;
  }
  if (current == AgentState::suspended) agent_state_recompute(agent, true);
  return {};
}

}  // namespace qiv::orchestrate
