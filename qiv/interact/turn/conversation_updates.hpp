// The small changes a General turn makes to its conversation:
//
//   conversation_bring_attachments  copies the artifacts the message names
//                                   ("art:<8 to 64 hex digits>", at most 32)
//                                   into the conversation's work context
//                                   when that is another project
//   conversation_load_new_posts     the posts after posts_read (oldest
//                                   1,000) become the pending posts
//   conversation_record_failed_turn appends an incomplete Turn with the error
//   conversation_set_model          saves the model spec
//   conversation_apply_mode         saves a mode asked for against the
//                                   revision it was asked at ("the execution
//                                   mode changed in another window")
//   steering_take_all               the steering messages left in the queue
//   require_work_conversation       the conversation, or "the work
//                                   conversation was deleted"
//
// Saving writes the whole record over the stored one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/interact/turn/conversation.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::interact {

// The distinct references that follow "art:" in the message, in order;
// more than 32 is "pass at most 32 files in one message".
[[nodiscard]] std::expected<std::vector<std::string>, RuntimeError> attachments_limit_check(std::string_view message);

[[nodiscard]] std::expected<void, RuntimeError> conversation_save(GeneralConversation& conversation);
[[nodiscard]] std::expected<void, RuntimeError> conversation_bring_attachments(GeneralConversation& conversation,
                                                                               std::string_view message);
[[nodiscard]] std::expected<void, RuntimeError> conversation_load_new_posts(GeneralConversation& conversation);
[[nodiscard]] std::expected<void, RuntimeError> conversation_record_failed_turn(GeneralConversation& conversation,
                                                                                std::string message,
                                                                                std::string error);
[[nodiscard]] std::expected<void, RuntimeError> conversation_set_model(GeneralConversation& conversation,
                                                                       std::string spec);
[[nodiscard]] std::expected<void, RuntimeError> conversation_apply_mode(GeneralConversation& conversation,
                                                                        std::uint64_t expected_revision,
                                                                        ExecutionMode mode);
std::vector<runtime::harness::SteerMessage> steering_take_all(runtime::harness::SteerQueue& queue);

template <typename T>
[[nodiscard]] std::expected<T, orchestrate::OrchError> require_work_conversation(std::optional<T> conversation) {
  if (!conversation) return std::unexpected(orchestrate::orch_refusal("the work conversation was deleted"));
  return std::move(*conversation);
}

}  // namespace qiv::interact
