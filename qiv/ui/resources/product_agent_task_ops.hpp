// The product's agent and task operations on a chat's orchestrator:
//
//   spawn_agent             the agent made under the creation lock
//   create_agent_from_chat  the agent made once per creation key; a repeat
//                           with the same spec answers the agent made first
//   submit_task_command     a new task of the agent, handed to the dispatcher
//   submit_task             (inherited) the task filed under the chat-turn key
//   cancel_task             the task and every task below it stopped, each
//                           waited for until it has ended
//   retry_task              a failed or cancelled task run again
//
// spawn_agent, submit_task_command, cancel_task and retry_task are the
// person's orchestration commands, carried out by Orchestrator::run_command.
//
// A repeated creation is recognised by its receipt, stored with the agent in
// one write under the creation key: {agent, project, digest}, the digest
// being the BLAKE3 hex of the spec's compact record text.
#pragma once

#include <functional>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

inline constexpr std::string_view kChatCreationKind = "orch_chat_creation";

// The digest a creation receipt keeps of the spec it was made from.
[[nodiscard]] std::expected<std::string, orchestrate::OrchError> agent_creation_digest(
    const orchestrate::AgentSpec& spec);

// Whether a model a new agent names may be given to it; its refusal else.
using ModelChoiceCheck = std::function<std::expected<void, orchestrate::OrchError>(std::string_view model)>;

class ProductAgentTaskOperations final : public AgentTaskOperations {
 public:
  // Without a model check a named model is left to the agent's binding,
  // which refuses a model it cannot serve.
  explicit ProductAgentTaskOperations(ModelChoiceCheck check_model = {});

  [[nodiscard]] std::expected<Json, std::string> spawn_agent(orchestrate::Orchestrator& orch,
                                                             orchestrate::AgentSpec spec) override;
  [[nodiscard]] std::expected<Json, std::string> create_agent_from_chat(orchestrate::Orchestrator& orch,
                                                                        std::string key,
                                                                        orchestrate::AgentSpec spec) override;
  [[nodiscard]] std::expected<std::string, std::string> submit_task_command(orchestrate::Orchestrator& orch,
                                                                            std::string agent,
                                                                            orchestrate::TaskSpec spec) override;
  [[nodiscard]] std::expected<void, std::string> cancel_task(orchestrate::Orchestrator& orch, std::string task,
                                                             std::stop_token stop) override;
  [[nodiscard]] std::expected<void, std::string> retry_task(orchestrate::Orchestrator& orch,
                                                            std::string task) override;

 private:
  ModelChoiceCheck check_model_;
};

}  // namespace qiv::ui
