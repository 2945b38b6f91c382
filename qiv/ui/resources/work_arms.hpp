// The work-item arms. work_admit hands the person's request (origin
// "manual") to the orchestrator's admission and answers the WorkReceipt;
// work_receipt finds an admission by its request; work_execute starts what a
// receipt admitted (its task, or its General turn in its conversation) once.
// work_list, work_get, work_answer, work_cancel, work_archive and work_resolve reach the work items
// through the orchestrator's work-item reads and changes (WorkItemOperations,
// made in qiv/ui/resources/product_work_ops.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/views/work_view.hpp"

namespace qiv::ui {

// The person acting through the page.
inline constexpr std::string_view kWorkUser = "user";

struct WorkPage {
  std::vector<WorkBundle> items;
  std::optional<std::string> next;
};

// The orchestrator's work-item reads and changes; errors are its own, their kinds kept.
class WorkItemOperations {
 public:
  [[nodiscard]] std::expected<WorkPage, UiError> page(orchestrate::Orchestrator& orch, std::string_view user,
                                                      bool archived, std::optional<std::string> cursor,
                                                      std::size_t size);
  // None when there is no such item.
  [[nodiscard]] std::expected<std::optional<WorkBundle>, UiError> item(orchestrate::Orchestrator& orch,
                                                                       std::string_view user,
                                                                       std::string_view work);
  [[nodiscard]] std::expected<void, UiError> archive(orchestrate::Orchestrator& orch, std::string_view user,
                                                     std::string_view work, bool archived);
  [[nodiscard]] std::expected<void, UiError> resolve(orchestrate::Orchestrator& orch, std::string_view user,
                                                     std::string_view work, orchestrate::WorkRunRef run,
                                                     std::string digest, bool resolved);
  [[nodiscard]] std::expected<void, UiError> answer_run_question(orchestrate::Orchestrator& orch,
                                                                 std::string_view run,
                                                                 std::optional<std::string> question,
                                                                 std::optional<std::string> digest,
                                                                 runtime::ApprovalDecision decision);
  // The WorkTemplate {objective, artifacts, target} of the receipt's
  // admitted request.
  [[nodiscard]] std::expected<Json, UiError> work_template(orchestrate::Orchestrator& orch, std::string_view work,
                                                           std::string_view receipt);
  // Stops the item's automation run, one task, one General message.
  [[nodiscard]] std::expected<void, UiError> cancel_run(orchestrate::Orchestrator& orch, std::string_view run);
  [[nodiscard]] std::expected<void, UiError> cancel_task(orchestrate::Orchestrator& orch, std::string_view task);
  [[nodiscard]] std::expected<void, UiError> cancel_general(orchestrate::Orchestrator& orch,
                                                            std::string_view receipt);
  [[nodiscard]] std::expected<void, UiError> answer_task_question(orchestrate::Orchestrator& orch,
                                                                  std::string_view task,
                                                                  std::string_view question,
                                                                  runtime::ApprovalDecision decision);
};

[[nodiscard]] CallResult run_work_arm(const ArmContext& arm, const ResourceContext& cx);

// What starting a General receipt's turn found: the turn begun now, the
// work no longer pending (begun or ended before, so never begun twice), or
// the conversation's chat busy with another turn. The turn begins through
// the host's route (HostCallbacks::begin_turn) and runs on in the host.
enum class GeneralStart { begun, not_pending, working };
[[nodiscard]] std::expected<GeneralStart, UiError> start_general_work(const CallContext& call,
                                                                      orchestrate::Orchestrator& orch,
                                                                      const orchestrate::WorkReceipt& receipt,
                                                                      std::stop_token stop);

// The host's pending approvals, copied under their lock; entries whose
// request does not read, or that name no chat (an agent's, or one whose chat
// is gone), are left out: such an entry answers no work item's question.
std::vector<PendingApprovalEntry> pending_approvals_snapshot(const ArmContext& arm);

// Narrows the bundle to the conversation of one of its receipts (its tasks
// and those delegated from them, its receipts and turns, its run, the
// failures of those, the request that can still be stopped) and answers the
// conversation's newest receipt: the greatest (sequence, created_ms), the
// last listed on a tie. Refusals, the bundle untouched: "the selected
// execution belongs to another work item" for a receipt not among them, "the
// selected conversation is unavailable" for one without a conversation.
[[nodiscard]] std::expected<orchestrate::WorkReceipt, UiError> select_execution(WorkBundle& bundle,
                                                                                std::string_view receipt);

}  // namespace qiv::ui
