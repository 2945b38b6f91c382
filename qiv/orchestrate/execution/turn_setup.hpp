// The parts of a task's turn set up before it runs: its engine with the
// tools it is offered, its prompts and the conversation it talks in.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/runtime/session/session.hpp"

namespace qiv::orchestrate {

struct Run;

// The engine of the turn: the plugin tools of its scope the agent's patterns
// offer (never "agents." ones in an automation step), the rules tools when a
// rule set is bound, the skills tools over the agent's skills, the project
// agents tools, the setup tools of the person's own request, the work tool of
// a chat turn, then the tools other parts add and the diagram tools of an
// agent that draws, bound to the scope and acting for the task. `run` is the
// run of a step's task.
std::shared_ptr<runtime::Engine> task_turn_engine(Orchestrator& orch, const TaskTurnConfig& config,
                                                  const TurnToolRequest& turn, const std::string& scope,
                                                  std::shared_ptr<runtime::ToolAdapter> rules,
                                                  std::shared_ptr<runtime::ToolAdapter> skills, const Run* run);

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
