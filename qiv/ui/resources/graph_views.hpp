// The orchestration graph's node views: one agent (AgentNode, 18 to 22 keys)
// and one task (TaskNode, 30 to 34 keys), written from the orchestrator's
// records and what the graph builder knows beside them.
//
//   Json node = agent_node(record, {.session = snapshot, .context = ContextUse{900, 8000}});
//   Json task = task_node(record, {.elapsed_ms = 1200, .waiting_for = {"t2"}});
//
// Node ids: "agent:<name>", "task:<id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::ui {

// An agent's use of its context budget.
struct ContextUse {
  std::uint32_t tokens = 0;
  std::uint32_t budget = 0;
};

// What an agent is doing now.
struct AgentStep {
  std::string task;
  std::string action;
  Json input;
  std::uint64_t since_ms = 0;
};

struct AgentNodeExtras {
  std::optional<model::SessionSnapshot> session;
  std::optional<ContextUse> context;
  std::optional<AgentStep> step;
};

struct TaskNodeExtras {
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> waiting_for;
};

Json agent_node(const orchestrate::AgentRecord& agent, const AgentNodeExtras& extras);
Json task_node(const orchestrate::TaskRecord& task, const TaskNodeExtras& extras);

}  // namespace qiv::ui
