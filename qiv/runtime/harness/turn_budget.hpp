// The rounds of a turn's steps and how they fit the context budget.
//
// Each step adds a round of messages (the model's reply with its calls, one
// result per call, the harness's notices). Before each request the budget
// gives the messages to send: the opening context message, then the rounds;
// when they no longer fit, the oldest rounds are folded into one summary
// message that lists each earlier call on a line and quotes the model's last
// note. The newest round is never folded, `folded` never goes down, and the
// summary is rewritten only when more rounds are folded.
//
//   StepBudget budget(context_budget);            // limit at least 1024
//   budget.set_head(context_message);
//   auto fold = budget.fold_earlier_steps(system_text, working_state_tokens);
//   ... send fold.messages + the working-state message ...
//   budget.push_round(std::move(step_messages));
//
// Estimates are characters / 4 rounded up, never a tokenizer; an assistant
// message with tool calls counts without its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/harness/records.hpp"

namespace qiv::runtime::harness {

class StepBudget {
 public:
  explicit StepBudget(std::uint32_t budget);

  struct Fold {
    std::vector<ChatMessage> messages;
    std::uint32_t tokens = 0;  // the whole request, with the system text and the extra tokens
  };

  void set_head(ChatMessage message);
  // An empty round is dropped. A round with pictures first takes the
  // pictures off every earlier round.
  void push_round(std::vector<ChatMessage> round);
  Fold fold_earlier_steps(std::string_view system_text, std::uint32_t extra_tokens);

  std::uint32_t limit() const { return limit_; }
  std::uint64_t folded() const { return folded_; }
  const std::optional<ChatMessage>& ledger() const { return fold_; }
  const std::vector<std::vector<ChatMessage>>& rounds() const { return rounds_; }
  // The model's own messages among the rounds still shown in full.
  std::uint32_t model_output_tokens() const;

 private:
  std::vector<std::vector<ChatMessage>> rounds_;
  std::optional<ChatMessage> head_;
  std::optional<ChatMessage> fold_;
  std::uint64_t fold_rounds_ = 0;
  std::uint64_t folded_ = 0;
  std::uint32_t limit_ = 1024;
};

// The estimate of a message as the budget counts it.
std::uint32_t counted_message_tokens(const ChatMessage& message);

// The argument that best names a call ("path=notes/a.txt"): the first of
// path, query, command, url, name, artifact, id, file holding a non-blank
// text, cut to 60 characters; "" when none does.
std::string call_key_argument(const Json& arguments);

}  // namespace qiv::runtime::harness
