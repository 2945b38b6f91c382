// The agent configuration of a runtime: the words its agents are given, the
// actions loaded for the model from the start, and the tools in the agent's
// tool list.
#pragma once

#include <string>
#include <vector>

#include "qiv/runtime/harness/turn_setup_record.hpp"

namespace qiv::ui {

struct AgentConfig {
  // The system, plan, revise and wrap-up texts; `start_actions` holds the
  // preloaded action names, in order.
  runtime::harness::PromptSet prompts;
  // The agent's tool list, by the namespace of the engine's adapter that
  // serves it (the adapter itself is registered once, with the engine).
  std::vector<std::string> tools;
};

}  // namespace qiv::ui
