// What a project's agents are doing at one moment, as the graph of the
// project shows it: the agents with the tool call each turn is in, the tasks
// with what each waits for, the messages between agents and the schedules,
// copied under one hold of the state lock so the four agree
// (OrchAgents::activity, state/agents.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/messages.hpp"

namespace qiv::orchestrate {

// The latest tool call of an agent's turn.
struct CurrentCall {
  std::string task;
  std::string action;
  Json input_preview;
  std::uint64_t started_ms = 0;
};

struct AgentActivity {
  AgentRecord record;
  std::optional<CurrentCall> current_call;
};

struct TaskActivity {
  TaskRecord record;
  std::vector<std::string> wait_targets;
};

struct ProjectActivity {
  std::vector<AgentActivity> agents;        // by name
  std::vector<TaskActivity> tasks;          // by id
  std::vector<MessageEdge> messages;        // in delivery order
  std::vector<ScheduleRecord> schedules;    // by id
};

}  // namespace qiv::orchestrate
