// The product's work-item operations: the orchestrator's work-item reads
// (an item's whole detail, a person's page of items) made into the bundles
// the work views are built from, and its changes (archive, resolve, answers,
// the stops of work_cancel).
//
// An answer to an automation run's question is recorded in one guarded
// transaction (answer_run_question_txn); a run whose driver is gone is then
// handed to settlement so the answer is acted on.
#pragma once

#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/ui/resources/work_arms.hpp"

namespace qiv::ui {

// The bundle a work view is built from; named tasks that are not stored are
// listed as unreadable records.
WorkBundle work_bundle_of(orchestrate::WorkItemDetail detail);

// Records the person's decision on a run's question (an approval step's or
// an agent action's), found by its id and digest. The same decision again
// changes nothing; refusals: "this approval applies only to this question"
// (allow_session, allow_always), "the automation execution is unavailable",
// "the approval changed; reload it before answering", "this question already
// has another answer", "this execution is no longer waiting for an answer".
[[nodiscard]] std::expected<orchestrate::Run, orchestrate::OrchError> answer_run_question_txn(
    orchestrate::Orchestrator& orch, std::string_view run, const std::optional<std::string>& question,
    const std::optional<std::string>& digest, runtime::ApprovalDecision decision);

class ProductWorkItemOperations final : public WorkItemOperations {
 public:
  [[nodiscard]] std::expected<WorkPage, std::string> page(orchestrate::Orchestrator& orch, std::string_view user,
                                                          bool archived, std::optional<std::string> cursor,
                                                          std::size_t size) override;
  [[nodiscard]] std::expected<std::optional<WorkBundle>, std::string> item(orchestrate::Orchestrator& orch,
                                                                           std::string_view user,
                                                                           std::string_view work) override;
  [[nodiscard]] std::expected<void, std::string> archive(orchestrate::Orchestrator& orch, std::string_view user,
                                                         std::string_view work, bool archived) override;
  [[nodiscard]] std::expected<void, std::string> resolve(orchestrate::Orchestrator& orch, std::string_view user,
                                                         std::string_view work, orchestrate::WorkRunRef run,
                                                         std::string digest, bool resolved) override;
  [[nodiscard]] std::expected<void, std::string> answer_run_question(orchestrate::Orchestrator& orch,
                                                                     std::string_view run,
                                                                     std::optional<std::string> question,
                                                                     std::optional<std::string> digest,
                                                                     runtime::ApprovalDecision decision) override;
  [[nodiscard]] std::expected<Json, std::string> work_template(orchestrate::Orchestrator& orch, std::string_view work,
                                                               std::string_view receipt) override;
  [[nodiscard]] std::expected<void, std::string> cancel_run(orchestrate::Orchestrator& orch,
                                                            std::string_view run) override;
  [[nodiscard]] std::expected<void, std::string> cancel_task(orchestrate::Orchestrator& orch,
                                                             std::string_view task) override;
  [[nodiscard]] std::expected<void, std::string> cancel_general(orchestrate::Orchestrator& orch,
                                                                std::string_view receipt) override;
  [[nodiscard]] std::expected<void, std::string> answer_task_question(orchestrate::Orchestrator& orch,
                                                                      std::string_view task,
                                                                      std::string_view question,
                                                                      runtime::ApprovalDecision decision) override;
};

}  // namespace qiv::ui
