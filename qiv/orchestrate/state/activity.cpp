/*
 * Builds the snapshot by copying the state's containers into vectors the caller owns; nothing is
 * sorted here, the order is that of the containers.
 */
#include "qiv/orchestrate/state/activity.hpp"

#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

ProjectActivity OrchAgents::activity() const {
  ProjectActivity out;
  // Must live until the return: letting go between the loops could pair agents with tasks of a
  // later state.
  auto s = orch_.state();
  out.agents.reserve(s->agents.size());
  for (const auto& [name, entry] : s->agents) out.agents.push_back({entry.record, entry.current_call});
  out.tasks.reserve(s->tasks.size());
  for (const auto& [id, entry] : s->tasks) out.tasks.push_back({entry.record, entry.wait_targets});
  out.messages = s->messages;
  out.schedules.reserve(s->schedules.size());
  for (const auto& [id, schedule] : s->schedules) out.schedules.push_back(schedule);
  return out;
}

}  // namespace qiv::orchestrate
