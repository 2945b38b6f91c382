/*
 * Hands each held agent or task record to a callback by const reference, keeping the state guard
 * until the loop over the map ends.
 */
#include "qiv/orchestrate/state/visits.hpp"

#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

void visit_agents(Orchestrator& orch, const std::function<void(const AgentRecord&)>& visit) {
  auto s = StateAccess::state(orch);
  for (const auto& [name, entry] : s->agents) visit(entry.record);
}

void visit_tasks(Orchestrator& orch, const std::function<void(const TaskRecord&)>& visit) {
  auto s = StateAccess::state(orch);
  for (const auto& [id, entry] : s->tasks) visit(entry.record);
}

}  // namespace qiv::orchestrate
