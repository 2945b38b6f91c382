// The product's turn of a task: assembled from the orchestrator's state and
// run by the harness turn loop on the agent's model.
//
//   auto config = std::make_shared<TaskTurnConfig>();
//   config->engine = engine; config->services = turn_services;
//   TaskRunServices run{.turn = harness_turn_runner(config)};
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/turn_instructions.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/guard.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"

namespace qiv::orchestrate {

// What the parts that add tools to a task's turn (the agent tools) are told.
struct TurnToolRequest {
  const TaskRecord& task;
  const AgentRecord& agent;
  std::span<const TurnContact> contacts;
  const Run* run = nullptr;  // the run of a step's task, read as its turn is built
};
// Tools added to a turn besides the engine's, offered whatever the agent's
// tool patterns say.
using TurnTools = std::function<runtime::AdapterList(Orchestrator&, const TurnToolRequest&)>;

// What a step's task acts under: its run's authority, and its step's
// approvals, through which it asks the person.
struct StepTurnGate {
  std::shared_ptr<runtime::ActionGuard> authority;
  std::shared_ptr<runtime::ApprovalAsker> approvals;
};
using StepGates = std::function<std::expected<StepTurnGate, OrchError>(Orchestrator&, const TaskRecord&)>;

struct TaskTurnConfig {
  std::shared_ptr<runtime::Engine> engine;
  // The turn's prompts; its instructions are the base instructions of an
  // agent that brings none when the orchestrator's runtime settings have
  // none (step limit, planner and critic are the runtime settings' too).
  runtime::harness::PromptSet prompts;
  // The tools the orchestrator's own parts add, before turn_tools: the
  // project agents tools (a step's task's run's instead), the setup tools of
  // the person's own request and the work tool. They and step_gate sit above
  // the task's turn, so its opener fills them (with_task_turn_parts,
  // ops/task_turn_parts.hpp).
  TurnTools agent_tools;
  TurnTools turn_tools;
  // The gate a step's task takes its turn under; none: such a turn fails
  // (kRunUnavailable) rather than act without its run's authority.
  StepGates step_gate;
  // The diagram tools, joined to the turns of an agent whose spec has
  // `diagrams` set; none: such a turn is only told of them.
  std::shared_ptr<runtime::ToolAdapter> diagrams;
  // The engine's extra skill folders (the program's own skills), searched
  // after the project's and the home's for the skills an agent names.
  std::vector<std::filesystem::path> skill_folders;
  runtime::harness::TurnServices services;
  std::shared_ptr<const Clock> clock = system_clock();
  // Where the turn's actions ask the person; none: actions that need a
  // decision are refused.
  std::shared_ptr<runtime::Approvals> approvals;
  // Ends the retries of a failing close at shutdown.
  std::shared_ptr<runtime::CancelScope> runtime_stop;
  // Where the turns of agents that run on an outside program go; none: such
  // an agent's turn fails.
  std::shared_ptr<ProgramWork> programs;
  // Last changes to a turn's setup (tests shorten the model retry pauses).
  std::function<void(runtime::harness::HarnessSetup&)> tune_setup;
};

// How a failed turn goes on: for good, or worth another attempt.
TurnOutcome classify_turn_error(const RuntimeError& error);

// Why an automation step's finished turn did not do its work, none when
// nothing says so: it called actions it does not have, or a call of it was
// refused, declined, failed, or asked for in its plan reply, each named with
// why ("`notes.write` was refused: ..."). The model's answer does not settle
// the step then.
std::optional<std::string> step_turn_left_undone(const runtime::harness::TurnOutcome& outcome);

TurnRunner harness_turn_runner(std::shared_ptr<const TaskTurnConfig> config);

}  // namespace qiv::orchestrate
