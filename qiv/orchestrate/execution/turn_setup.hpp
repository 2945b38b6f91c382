// The parts of a task's turn set up before it runs: its engine with the
// tools it is offered, its prompts and the conversation it talks in.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/runtime/session/session.hpp"

namespace qiv::orchestrate {

// The tools of the turn, as the turn plan takes them: the plugin tools of
// its scope and the runtime's turn tools that the agent's profile and
// patterns offer (never "agents." ones in an automation step); after the
// rules and skills tools the plan adds, the config's agent tools (the
// project agents tools, or the run's for a step's task, the setup tools of
// the person's own request, the work tool of a chat turn) and the tools
// other parts add; last the diagram tools of an agent that draws, unless the
// turn has that family. A step's task sees of all these only the actions its
// run grants. The engine acts for the task.
runtime::harness::TurnToolsRequest task_turn_tools(Orchestrator& orch, const TaskTurnConfig& config,
                                                   const TurnToolRequest& turn, const std::string& scope);

// The prompts of the turn: the agent's instructions with who it is, the
// approval sentence and its contacts, and the actions always offered.
runtime::harness::PromptSet task_turn_prompts(Orchestrator& orch, const TaskTurnConfig& config,
                                              const TurnToolRequest& turn);

// The conversation the turn talks in: the task's work conversation, its side
// thread's, or the agent's own (a new one when it has none stored).
[[nodiscard]] std::expected<runtime::session::OpenSession, TurnOutcome> task_turn_conversation(Orchestrator& orch,
                                                                                 const TurnToolRequest& turn,
                                                                                 const std::string& scope);

}  // namespace qiv::orchestrate
