// What the orchestrator's upper parts add to a task's turn, which the turn
// (execution/turn_run.hpp) cannot reach itself: the tools of the agents,
// groups and work folders, and the gate of an automation step's task.
//
//   auto turn = std::make_shared<TaskTurnConfig>();
//   with_task_turn_parts(*turn);
//   TaskRunServices run{.turn = harness_turn_runner(turn)};
#pragma once

#include <expected>

#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::orchestrate {

// In this order: the project agents tools of a task of no run (with the
// schedule tools in an agent's own chat turn), or the run's agents tools for
// a step's task, under which it delegates; the setup tools of the person's
// own request; the work tool of a chat turn.
runtime::AdapterList task_turn_agent_tools(Orchestrator& orch, const TurnToolRequest& turn);

// The gate of the task's own run and step: the run's authority (not acting
// as General) and the step's approvals; "the automation execution is
// unavailable" for a task of no run, or whose run or step is gone.
[[nodiscard]] std::expected<StepTurnGate, OrchError> task_step_gate(Orchestrator& orch, const TaskRecord& task);

// Sets the config's agent_tools and step_gate to the two above.
void with_task_turn_parts(TaskTurnConfig& config);

}  // namespace qiv::orchestrate
