// The steering queue of a running turn: messages the person (chat_steer) or
// another agent adds while the turn works, which the turn takes all at once
// at its next step and shows to the model.
//
//   auto queue = std::make_shared<SteerQueue>();
//   queue->push("also check the footnotes");                       // blank text is dropped
//   auto refused = queue->push_with_context("Message from a: hi", context);  // limits below
//   std::vector<SteerMessage> taken = queue->take();               // oldest first; queue empty
//
// Limits on contexts, in bytes of UTF-8: one message's context at most 8192;
// all queued contexts together, the new one included, at most 65536. A text
// has no length limit; a blank one is refused ("A message needs text") or,
// by push, silently dropped. Texts and contexts are stored as given.
//
// Shared between the turn's thread and the senders; every operation holds
// the queue's lock for its own work only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/sync.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime::harness {

struct SteerMessage {
  std::string text;
  std::string context;  // empty when none
  friend bool operator==(const SteerMessage&, const SteerMessage&) = default;
};

// The message as the model reads it: its text, and after a blank line its
// context, marked as data, when it has one.
std::string steering_display_text(const SteerMessage& message);

// The door into a running turn for messages that arrive while it runs, as
// the orchestrator sees it (it keeps a running task's inbox and pushes
// messages between agents straight into it). Both calls may come from any
// thread with the orchestrator's state lock held: an implementation takes
// only its own short lock and never calls back into the orchestrator.
class SteeringInbox {
 public:
  virtual ~SteeringInbox() = default;
  // The bytes of context carried by the messages still waiting.
  virtual std::size_t pending_context_bytes() const = 0;
  // Queues a message for the turn. Refuses, with the text the sender is
  // shown, a blank text ("A message needs text") or context over the limits
  // above ("Message context exceeds the pending context limit").
  [[nodiscard]] virtual std::expected<void, std::string> push_with_context(std::string text, std::string context) = 0;
};

class SteerQueue final : public SteeringInbox {
 public:
  void push(std::string text);
  [[nodiscard]] std::expected<void, std::string> push_with_context(std::string text, std::string context) override;
  std::size_t pending_context_bytes() const override;
  std::vector<SteerMessage> take();

 private:
  mutable Guarded<std::vector<SteerMessage>> messages_{"steering queue"};
};

}  // namespace qiv::runtime::harness
