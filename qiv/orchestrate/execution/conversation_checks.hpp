// The check a new task's conversation gets from the store: a task that names
// a thread runs in one of its agent's own conversations.
//
//   config.input_checks = std::make_shared<AgentConversationChecks>(store);
#pragma once

#include <memory>
#include <utility>

#include "qiv/orchestrate/execution/task_inputs.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"

namespace qiv::orchestrate {

class AgentConversationChecks final : public TaskInputChecks {
 public:
  explicit AgentConversationChecks(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  [[nodiscard]] std::expected<void, OrchError> conversation_check(const AgentRecord& agent,
                                                                  std::string_view conversation) override {
    return session_of_agent_conversation(*store_, agent, conversation);
  }

 private:
  const std::shared_ptr<store::Store> store_;
};

}  // namespace qiv::orchestrate
