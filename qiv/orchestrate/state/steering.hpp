// SteeringInbox: the door into a running turn for messages that arrive while
// it runs. The turn loop that owns the turn implements it; the orchestrator
// keeps the running task's inbox in the task's entry while the turn runs and
// pushes messages between agents straight into it.
//
// Both calls may come from any thread, with the orchestrator's state lock
// held (state lock first, then the inbox's own lock): an implementation takes
// only its own short lock and never calls back into the orchestrator.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace qiv::orchestrate {

class SteeringInbox {
 public:
  virtual ~SteeringInbox() = default;

  // The bytes of context carried by the messages still waiting in the inbox.
  virtual std::size_t pending_context_bytes() const = 0;

  // Queues a message for the turn. Refuses, with the text the sender is
  // shown, a blank text ("A message needs text") or context over the turn's
  // limits ("Message context exceeds the pending context limit").
  [[nodiscard]] virtual std::expected<void, std::string> push_with_context(std::string text, std::string context) = 0;
};

}  // namespace qiv::orchestrate
