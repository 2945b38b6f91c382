// The product's agent and task operations on a chat's orchestrator:
//
//   spawn_agent             the agent made under the creation lock
//   create_agent_from_chat  the agent made once per creation key; a repeat
//                           with the same spec answers the agent made first
//   submit_task_command     a new task of the agent, handed to the dispatcher
//   submit_task             the task filed under the chat-turn key, made and
//                           queued when new (the key is its request id)
//   cancel_task             the task and every task below it stopped, each
//                           waited for until it has ended
//   retry_task              a failed or cancelled task run again
//
// spawn_agent, submit_task_command, cancel_task and retry_task are the
// person's orchestration commands, carried out by orchestrate::run_command;
// errors are the orchestrator's, its kind kept. A cancel waits for the tasks it
// stopped until they end or `stop` (the host closing) ends the wait.
//
// A repeated creation is recognised by its receipt, stored with the agent in
// one write under the creation key: {agent, project, digest}, the digest
// being the BLAKE3 hex of the spec's compact record text.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::orchestrate {
struct AgentSpec;
class Orchestrator;
struct TaskSpec;
}  // namespace qiv::orchestrate

namespace qiv::ui {

using orchestrate::kChatCreationKind;

// The digest a creation receipt keeps of the spec it was made from.
[[nodiscard]] std::expected<std::string, orchestrate::OrchError> agent_creation_digest(
    const orchestrate::AgentSpec& spec);

// Whether a model a new agent names may be given to it; its refusal else.
using ModelChoiceCheck = std::function<std::expected<void, orchestrate::OrchError>(std::string_view model)>;

// The orchestrator operations the agent and task arms call, on the
// orchestrator of the reference's chat.
class AgentTaskOperations {
 public:
  // Without a model check a named model is left to the agent's binding,
  // which refuses a model it cannot serve.
  explicit AgentTaskOperations(ModelChoiceCheck check_model = {});

  // Answers the AgentRecord's JSON form.
  [[nodiscard]] std::expected<Json, UiError> spawn_agent(orchestrate::Orchestrator& orch,
                                                         orchestrate::AgentSpec spec);
  [[nodiscard]] std::expected<Json, UiError> create_agent_from_chat(orchestrate::Orchestrator& orch,
                                                                    std::string key, orchestrate::AgentSpec spec);
  // A new task's id.
  [[nodiscard]] std::expected<std::string, UiError> submit_task_command(orchestrate::Orchestrator& orch,
                                                                        std::string agent,
                                                                        orchestrate::TaskSpec spec);
  [[nodiscard]] std::expected<std::string, UiError> submit_task(orchestrate::Orchestrator& orch,
                                                                std::string agent, std::string key,
                                                                orchestrate::TaskSpec spec);
  [[nodiscard]] std::expected<void, UiError> cancel_task(orchestrate::Orchestrator& orch, std::string task,
                                                         std::stop_token stop);
  [[nodiscard]] std::expected<void, UiError> retry_task(orchestrate::Orchestrator& orch, std::string task);

 private:
  ModelChoiceCheck check_model_;
};

}  // namespace qiv::ui
