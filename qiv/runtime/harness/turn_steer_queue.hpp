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

namespace qiv::runtime::harness {

struct SteerMessage {
  std::string text;
  std::string context;  // empty when none
  friend bool operator==(const SteerMessage&, const SteerMessage&) = default;
};

inline constexpr std::size_t kSteerContextMaxBytes = 8192;
inline constexpr std::size_t kSteerPendingContextMaxBytes = 65536;

class SteerQueue {
 public:
  void push(std::string text);
  [[nodiscard]] std::expected<void, std::string> push_with_context(std::string text, std::string context);
  std::size_t pending_context_bytes() const;
  std::vector<SteerMessage> take();

 private:
  mutable Guarded<std::vector<SteerMessage>> messages_{"steering queue"};
};

}  // namespace qiv::runtime::harness
