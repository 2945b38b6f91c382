#include "qiv/ui/resources/product_work_ops.hpp"

#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/general/work_results.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_marks.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"

namespace qiv::ui {

namespace {

using orchestrate::OrchError;
using orchestrate::orch_refusal;
using runtime::ApprovalDecision;

std::expected<void, std::string> done(std::expected<void, OrchError> result) {
  if (!result) return std::unexpected(result.error().full_text());
  return {};
}

template <typename T>
std::expected<void, std::string> done(std::expected<T, OrchError> result) {
  if (!result) return std::unexpected(result.error().full_text());
  return {};
}

// The question the id and digest name: an approval step's or one of the
// run's agent questions.
orchestrate::RunQuestion* find_question(orchestrate::Run& run, const std::string& id, const std::string& digest) {
  for (auto& step : run.steps) {
    if (step.question && step.question->id == id && step.question->digest == digest) return &*step.question;
  }
  const auto found = run.questions.find(id);
  if (found != run.questions.end() && found->second.digest == digest) return &found->second;
  return nullptr;
}

}  // namespace

WorkBundle work_bundle_of(orchestrate::WorkItemDetail detail) {
  WorkBundle bundle;
  bundle.target = detail.target.value_or(orchestrate::WorkTarget{orchestrate::GeneralTarget{}});
  bundle.tasks = std::move(detail.tasks);
  for (auto& general : detail.general_runs) {
    std::string conversation = general.receipt.conversation;
    bundle.turns.push_back(GeneralTurnRecord{std::move(general.receipt.id), std::move(conversation), general.state,
                                             std::move(general.result)});
  }
  bundle.receipts = std::move(detail.receipts);
  bundle.run = std::move(detail.run);
  bundle.failures = std::move(detail.failures);
  bundle.delivery_error = std::move(detail.delivery_error);
  bundle.start_receipt = std::move(detail.cancellable_receipt);
  bundle.unreadable = std::move(detail.missing_tasks);
  bundle.conversation_missing = detail.conversation_missing;
  bundle.item = std::move(detail.item);
  return bundle;
}

std::expected<orchestrate::Run, OrchError> answer_run_question_txn(orchestrate::Orchestrator& orch,
                                                                   std::string_view run_id,
                                                                   const std::optional<std::string>& question,
                                                                   const std::optional<std::string>& digest,
                                                                   ApprovalDecision decision) {
  if (decision == ApprovalDecision::allow_session || decision == ApprovalDecision::allow_always) {
    return std::unexpected(orch_refusal("this approval applies only to this question"));
  }
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<orchestrate::Run, OrchError> {
        auto run = QIV_TRY(orchestrate::stored_record<orchestrate::Run>(tx, orchestrate::kRunKind, run_id));
        if (!run) return std::unexpected(orch_refusal("the automation execution is unavailable"));
        orchestrate::RunQuestion* asked =
            question && digest ? find_question(*run, *question, *digest) : nullptr;
        if (asked == nullptr) return std::unexpected(orch_refusal("the approval changed; reload it before answering"));
        QIV_TRY(orchestrate::question_index_record(
            tx, orchestrate::QuestionIndex{run->project, run->id, asked->id, asked->digest}));
        if (asked->decision) {
          if (*asked->decision != decision) return std::unexpected(orch_refusal("this question already has another answer"));
          return std::move(*run);
        }
        if (run->phase != orchestrate::RunPhase::waiting_approval || run->cancel_requested) {
          return std::unexpected(orch_refusal("this execution is no longer waiting for an answer"));
        }
        asked->decision = decision;
        QIV_TRY(orchestrate::store_record(tx, orchestrate::kRunKind, run->id, *run, false));
        return std::move(*run);
      });
}

std::expected<WorkPage, std::string> ProductWorkItemOperations::page(orchestrate::Orchestrator& orch,
                                                                     std::string_view user, bool archived,
                                                                     std::optional<std::string> cursor,
                                                                     std::size_t size) {
  auto read = orchestrate::work_items_page(orch, user, archived, std::move(cursor), size);
  if (!read) return std::unexpected(read.error().full_text());
  WorkPage page;
  for (auto& detail : read->items) page.items.push_back(work_bundle_of(std::move(detail)));
  page.next = std::move(read->next);
  return page;
}

std::expected<std::optional<WorkBundle>, std::string> ProductWorkItemOperations::item(orchestrate::Orchestrator& orch,
                                                                                     std::string_view user,
                                                                                     std::string_view work) {
  auto read = orchestrate::read_work_item(orch, user, work);
  if (!read) return std::unexpected(read.error().full_text());
  if (!*read) return std::nullopt;
  return work_bundle_of(std::move(**read));
}

std::expected<void, std::string> ProductWorkItemOperations::archive(orchestrate::Orchestrator& orch,
                                                                    std::string_view user, std::string_view work,
                                                                    bool archived) {
  return done(orchestrate::archive_work_item(orch, user, work, archived));
}

std::expected<void, std::string> ProductWorkItemOperations::resolve(orchestrate::Orchestrator& orch,
                                                                    std::string_view user, std::string_view work,
                                                                    orchestrate::WorkRunRef run, std::string digest,
                                                                    bool resolved) {
  return done(orchestrate::resolve_work_failure(orch, user, work, run, digest, resolved));
}

std::expected<void, std::string> ProductWorkItemOperations::answer_run_question(orchestrate::Orchestrator& orch,
                                                                                std::string_view run,
                                                                                std::optional<std::string> question,
                                                                                std::optional<std::string> digest,
                                                                                ApprovalDecision decision) {
  auto answered = answer_run_question_txn(orch, run, question, digest, decision);
  if (!answered) return std::unexpected(answered.error().full_text());
  orch.emit_event(orchestrate::ev::Automation{answered->automation, answered->id});
  // A run whose driver is gone would never see the answer: settlement takes
  // it up again.
  if (!answered->owner || !orchestrate::run_owner_is_alive(*answered->owner)) {
    return done(settle_run(orch, answered->id));
  }
  return {};
}

std::expected<Json, std::string> ProductWorkItemOperations::work_template(orchestrate::Orchestrator& orch,
                                                                          std::string_view,
                                                                          std::string_view receipt) {
  auto submission = store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
        return orchestrate::stored_record<orchestrate::Submission>(tx, orchestrate::kSubmissionKind, receipt);
      });
  if (!submission) return std::unexpected(submission.error().full_text());
  if (!*submission) return std::unexpected(std::string("the admitted work is unavailable"));
  const auto& request = **submission;
  auto artifacts = rec::try_write_value(request.artifacts);
  if (!artifacts) return std::unexpected(std::move(artifacts.error().message));
  return Json{{"objective", request.spec.objective},
              {"artifacts", std::move(*artifacts)},
              {"target", rec::write_value(request.target)}};
}

std::expected<void, std::string> ProductWorkItemOperations::cancel_run(orchestrate::Orchestrator& orch,
                                                                       std::string_view run) {
  return done(orchestrate::cancel_work_item_run(orch, run));
}

std::expected<void, std::string> ProductWorkItemOperations::cancel_task(orchestrate::Orchestrator& orch,
                                                                        std::string_view task) {
  return done(orch.task_cancel(task));
}

std::expected<void, std::string> ProductWorkItemOperations::cancel_general(orchestrate::Orchestrator& orch,
                                                                           std::string_view receipt) {
  // A turn that already began is stopped with its chat; only one not begun
  // is settled here.
  return done(orchestrate::cancel_work(orch, receipt));
}

std::expected<void, std::string> ProductWorkItemOperations::answer_task_question(orchestrate::Orchestrator& orch,
                                                                                 std::string_view task,
                                                                                 std::string_view question,
                                                                                 ApprovalDecision decision) {
  return done(orch.answer_question(task, std::string(question), decision));
}

}  // namespace qiv::ui
