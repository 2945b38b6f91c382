// The approval route: how a running turn's question reaches the person and
// the person's decision comes back.
//
// The route is the innermost approver of a chat session: every question the
// approver layers above it do not answer themselves goes onto one unbounded
// queue per session, served by the host's task for that session. The route
// knows nothing of pages or ids; it promises that questions arrive in the
// order asked, that each gets exactly one answer, and that the answer is
// deny whenever nobody is left to give one.
//
//   auto [route, pending] = ApprovalRoute::open();
//   engine approvals:  std::make_shared<Approvals>(route)
//   host task:         while (auto p = pending.recv(stop)) { show(*p); ... p->answer(d); }
//   the host's watcher: if (p->closed(stop)) ...   // the asker stopped waiting
//
// ask_person:
//   - gives none once `stop` is requested (the question is withdrawn: the
//     host's closed() completes and any later answer is dropped);
//   - gives deny at once when the host's task is gone (nothing is shown);
//   - gives deny when the pending question is dropped unanswered;
//   - otherwise the person's decision, unchanged.
//
// The queue lives as long as any route handle (copies share it); when the
// last one goes, the host's task drains the queue and its recv() ends.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/handle_channel.hpp"
#include "qiv/core/reply.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

// One question on its way to the person. Move-only; dropping it unanswered
// makes the asker's answer deny.
class PendingApproval {
 public:
  PendingApproval(ApprovalRequest request, ReplySender<ApprovalDecision> reply)
      : request_(std::move(request)), reply_(std::move(reply)) {}

  const ApprovalRequest& request() const { return request_; }

  // Gives the decision to the asker; discarded without error when the asker
  // has already stopped waiting.
  void answer(ApprovalDecision decision) { reply_.send(decision); }

  // Blocks until the asker has stopped waiting (true) or stop is requested
  // (false). Does not consume the question.
  bool closed(std::stop_token stop) const { return reply_.closed(std::move(stop)); }

 private:
  ApprovalRequest request_;
  ReplySender<ApprovalDecision> reply_;
};

using PendingApprovals = HandleReceiver<PendingApproval>;

class ApprovalRoute final : public runtime::ApprovalAsker {
 public:
  // A new route and the receiving half its session's host task serves. The
  // route comes shared because the engine's approvals hold it as their asker.
  static std::pair<std::shared_ptr<ApprovalRoute>, PendingApprovals> open();

  explicit ApprovalRoute(HandleSender<PendingApproval> queue) : queue_(std::move(queue)) {}

  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token stop) override;

 private:
  HandleSender<PendingApproval> queue_;
};

}  // namespace qiv::interact
