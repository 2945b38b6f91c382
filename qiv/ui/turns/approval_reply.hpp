// The reply to one question of a chat's approval route, between the asker
// (the running turn) and the host, each of whom may walk away:
//   - the host answers once; dropping its end unanswered gives the asker
//     deny, so a question nobody is left to answer is refused;
//   - the asker may stop waiting (its turn was stopped), which the host
//     learns through asker_left().
//
//   auto [host_end, asker_end] = make_approval_reply();
//   asker: std::optional<ApprovalDecision> d = asker_end.wait(stop);  // none: stopped (and left)
//   host:  host_end.answer(ApprovalDecision::allow_once);            // false: the asker left
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/channel.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::ui {

namespace detail {
struct ApprovalReplyState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<runtime::ApprovalDecision> value;
  bool host_done = false;   // answered, or dropped unanswered
  bool asker_gone = false;  // stopped waiting
};
}  // namespace detail

// The host's end. Move-only; destroying it unanswered gives the asker deny.
class ApprovalReply {
 public:
  explicit ApprovalReply(std::shared_ptr<detail::ApprovalReplyState> state) : state_(std::move(state)) {}
  ApprovalReply(ApprovalReply&&) noexcept = default;
  ApprovalReply& operator=(ApprovalReply&&) = delete;
  ~ApprovalReply() { finish(std::nullopt); }

  // Delivers the decision; false when the asker already left or the reply
  // was answered before.
  bool answer(runtime::ApprovalDecision decision) { return finish(decision); }

  // Blocks until the asker has left (true) or stop is requested (false).
  bool asker_left(std::stop_token stop) const;

 private:
  bool finish(std::optional<runtime::ApprovalDecision> decision);
  std::shared_ptr<detail::ApprovalReplyState> state_;
};

// The asker's end.
class ApprovalReplyWait {
 public:
  explicit ApprovalReplyWait(std::shared_ptr<detail::ApprovalReplyState> state) : state_(std::move(state)) {}
  ApprovalReplyWait(ApprovalReplyWait&&) noexcept = default;
  ApprovalReplyWait& operator=(ApprovalReplyWait&&) = delete;
  ~ApprovalReplyWait() { leave(); }

  // The decision; deny when the host's end went unanswered; none when stop
  // came first, and the asker has then left.
  std::optional<runtime::ApprovalDecision> wait(std::stop_token stop);

 private:
  void leave();
  std::shared_ptr<detail::ApprovalReplyState> state_;
};

std::pair<ApprovalReply, ApprovalReplyWait> make_approval_reply();

// One question on its way from a chat to the person.
struct RoutedApproval {
  runtime::ApprovalRequest request;
  std::shared_ptr<ApprovalReply> reply;
};

using ApprovalChannel = Channel<RoutedApproval>;

// A chat's approval route: the action engine's asker that sends each
// question on the chat's channel and waits for its reply. When the channel
// is closed (nobody serves the chat) the answer is deny at once. Destroying
// the route closes the channel, so its forwarder ends once it has handed on
// what was already sent.
class ChatApprovalRoute final : public runtime::ApprovalAsker {
 public:
  explicit ChatApprovalRoute(std::shared_ptr<ApprovalChannel> channel) : channel_(std::move(channel)) {}
  ChatApprovalRoute(const ChatApprovalRoute&) = delete;
  ChatApprovalRoute& operator=(const ChatApprovalRoute&) = delete;
  ~ChatApprovalRoute() override { channel_->close(); }

  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token stop) override;

 private:
  std::shared_ptr<ApprovalChannel> channel_;
};

}  // namespace qiv::ui
