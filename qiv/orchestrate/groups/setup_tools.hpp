// The setup tools a task's turn is offered: role.set and groups.set, on a
// turn of a task that came from the person (`person` set, no run, schedule or
// agent origin), each when a pattern of the agent's `tools` admits it.
#pragma once

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::orchestrate {

class Orchestrator;

bool turn_allows_setup_tools(const TaskRecord& task);

runtime::AdapterList setup_tool_adapters(Orchestrator& orch, const TaskRecord& task, const AgentRecord& agent);

}  // namespace qiv::orchestrate
