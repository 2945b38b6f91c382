/*
 * Carries a question to the host over a queue and blocks the asking thread on a reply channel made
 * for that one question.
 */
#include "qiv/interact/interaction/approval_route.hpp"

namespace qiv::interact {

std::pair<std::shared_ptr<ApprovalRoute>, PendingApprovals> ApprovalRoute::open() {
  auto [tx, rx] = make_handle_channel<PendingApproval>();
  return {std::make_shared<ApprovalRoute>(std::move(tx)), std::move(rx)};
}

std::optional<ApprovalDecision> ApprovalRoute::ask_person(const ApprovalRequest& request, std::stop_token stop) {
  auto [reply, answer] = make_reply<ApprovalDecision>();
  if (!queue_.send(PendingApproval(request, std::move(reply)))) return ApprovalDecision::deny;
  if (auto decision = answer.recv(stop)) return decision;
  // An empty answer means a stop or a dropped question; only the token tells them apart.
  if (stop.stop_requested()) return std::nullopt;
  return ApprovalDecision::deny;
}

}  // namespace qiv::interact
