// Readings over every agent or task that need a few fields of each and no
// copy of the records: OrchAgents::list and OrchTasks::list copy each record
// whole (an agent's inbox, a task's tool calls), which a turn that wants only
// its contacts' names and roles, or the invocation ids already recorded,
// should not pay for.
//
//   std::vector<std::string> idle;
//   visit_agents(orch, [&](const AgentRecord& a) { if (a.state == AgentState::idle) idle.push_back(a.name); });
#pragma once

#include <functional>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Each calls `visit` with every record, terminated agents and finished
// tasks included, in no set order, while the state lock is held: `visit`
// must be quick, must not wait and must not call the orchestrator.
void visit_agents(Orchestrator& orch, const std::function<void(const AgentRecord&)>& visit);
void visit_tasks(Orchestrator& orch, const std::function<void(const TaskRecord&)>& visit);

}  // namespace qiv::orchestrate
