// The product's work-item operations: the orchestrator's work-item reads
// (an item's whole detail, a person's page of items) made into the bundles
// the work views are built from, and its changes (archive, resolve, answers,
// the stops of work_cancel).
//
// The answers to an automation run's questions and the template of an
// execution are the orchestrator's (qiv/orchestrate/work/work_executions.hpp).
#pragma once

#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/ui/resources/work_arms.hpp"

namespace qiv::ui {

// The bundle a work view is built from; named tasks that are not stored are
// listed as unreadable records.
WorkBundle work_bundle_of(orchestrate::WorkItemDetail detail);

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
