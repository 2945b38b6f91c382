// The product's turn of a task: assembled from the orchestrator's state and
// run by the harness turn loop on the agent's model.
//
//   auto config = std::make_shared<TaskTurnConfig>();
//   config->engine = engine; config->services = turn_services;
//   TaskRunServices run{.turn = harness_turn_runner(config)};
#pragma once

#include <functional>
#include <memory>

#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"

namespace qiv::orchestrate {

struct TaskTurnConfig {
  std::shared_ptr<runtime::Engine> engine;
  runtime::harness::PromptSet prompts;
  runtime::harness::TurnServices services;
  std::shared_ptr<const Clock> clock = system_clock();
  std::uint64_t default_max_steps = 40;
  // Ends the retries of a failing close at shutdown.
  std::shared_ptr<runtime::CancelScope> runtime_stop;
  // Last changes to a turn's setup (tests shorten the model retry pauses).
  std::function<void(runtime::harness::HarnessSetup&)> tune_setup;
};

// How a failed turn goes on: for good, or worth another attempt.
TurnOutcome classify_turn_error(const RuntimeError& error);

TurnRunner harness_turn_runner(std::shared_ptr<const TaskTurnConfig> config);

}  // namespace qiv::orchestrate
