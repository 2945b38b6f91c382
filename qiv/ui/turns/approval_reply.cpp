/*
 * Passes one decision from the host to the asker through a shared state: a value and one flag for
 * each end, under one mutex. When an end finishes, it sets its flag, wakes the other and lets go
 * of the state, so later calls on it do nothing. ask_person ties this to a chat's channel.
 */
#include "qiv/ui/turns/approval_reply.hpp"

#include "qiv/core/wait.hpp"

namespace qiv::ui {

using runtime::ApprovalDecision;

bool ApprovalReply::finish(std::optional<ApprovalDecision> decision) {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->host_done && !state_->asker_gone && decision) {
      state_->value = decision;
      delivered = true;
    }
    // Set even when nothing is delivered: this flag is what ends the asker's wait.
    state_->host_done = true;
  }
  state_->cv.notify_all();
  // Without the state, a second answer returns false and the destructor's finish does nothing.
  state_.reset();
  return delivered;
}

bool ApprovalReply::asker_left(std::stop_token stop) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return qiv::wait(state_->cv, lock, std::move(stop), [&] { return state_->asker_gone; });
}

std::optional<ApprovalDecision> ApprovalReplyWait::wait(std::stop_token stop) {
  if (!state_) return std::nullopt;
  {
    std::unique_lock lock(state_->mutex);
    if (qiv::wait(state_->cv, lock, stop, [&] { return state_->host_done; })) {
      // Done without a value means the host's end was dropped unanswered, which counts as deny.
      return state_->value.value_or(ApprovalDecision::deny);
    }
  }
  leave();
  return std::nullopt;
}

void ApprovalReplyWait::leave() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->asker_gone = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

std::pair<ApprovalReply, ApprovalReplyWait> make_approval_reply() {
  auto state = std::make_shared<detail::ApprovalReplyState>();
  return {ApprovalReply(state), ApprovalReplyWait(state)};
}

std::optional<ApprovalDecision> ChatApprovalRoute::ask_person(const runtime::ApprovalRequest& request,
                                                             std::stop_token stop) {
  auto [reply, wait] = make_approval_reply();
  if (!channel_->send(RoutedApproval{request, std::make_shared<ApprovalReply>(std::move(reply))})) {
    // The question was not taken, so no reply would ever be worth waiting for.
    return ApprovalDecision::deny;
  }
  return wait.wait(std::move(stop));
}

}  // namespace qiv::ui
