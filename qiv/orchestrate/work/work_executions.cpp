/*
 * Settles two things about a work item's execution: which submission it began with, and what a
 * person answered to a run's question. Both are worked out inside one guarded transaction over the
 * store. An answer travels through answer_run_question, which turns away decisions that are too
 * wide, has run_question_answer_txn store the decision, and then emits the event. A run without a
 * live owner goes on to take_over_run, which passes it to the settle_run hook. Storing comes
 * first, so whoever reacts to the event or drives the run finds the decision in place.
 */
#include "qiv/orchestrate/work/work_executions.hpp"

#include <tuple>

#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

using runtime::ApprovalDecision;

std::expected<Run, OrchError> run_question_answer_txn(store::Store& store, std::string_view project,
                                                      std::string_view run_id,
                                                      const std::optional<std::string>& question,
                                                      const std::optional<std::string>& digest,
                                                      ApprovalDecision decision, std::uint64_t now_ms) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<Run, OrchError> {
    auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, run_id));
    if (!run) return std::unexpected(orch_refusal(std::string(kRunUnavailable)));
    // A missing id or digest ends in the same refusal as one that does not match. The pointer
    // reaches into *run, so writing through it below changes the very record that is saved.
    RunQuestion* asked = question && digest ? run_question_find(*run, *question, &*digest) : nullptr;
    if (asked == nullptr) return std::unexpected(orch_refusal("the approval changed; reload it before answering"));
    // An entry naming another run or digest ends the call here, before the run is touched. A
    // refusal further down also discards an entry written by this call.
    QIV_TRY(question_index_record(tx, QuestionIndex{run->project, run->id, asked->id, asked->digest}));
    // Judged before the phase, so the same answer sent twice still succeeds after the run has
    // moved on or a cancel was asked for. The run returns unsaved and keeps its updated_ms.
    if (asked->decision) {
      if (*asked->decision != decision) return std::unexpected(orch_refusal("this question already has another answer"));
      return std::move(*run);
    }
    if (run->phase != RunPhase::waiting_approval || run->cancel_requested) {
      return std::unexpected(orch_refusal("this execution is no longer waiting for an answer"));
    }
    asked->decision = decision;
    QIV_TRY(automation_run_save(tx, *run, now_ms));
    return std::move(*run);
  });
}

std::expected<WorkTemplate, OrchError> work_submission_original_txn(store::Store& store, std::string_view project,
                                                                    std::string_view work,
                                                                    const std::optional<std::string>& receipt) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<WorkTemplate, OrchError> {
    const std::vector<Submission> submissions = QIV_TRY(work_submissions(tx, work));
    std::optional<std::string> conversation;
    if (receipt) {
      // The search covers this item's submissions alone, so an unknown receipt id gets the same
      // refusal as one from another item.
      const auto chosen = std::ranges::find(submissions, *receipt, [](const Submission& s) { return s.receipt.id; });
      if (chosen == submissions.end()) {
        return std::unexpected(orch_refusal("the selected submission belongs to another work item"));
      }
      conversation = chosen->receipt.conversation;
    }
    // The earliest is taken by admission order (a receipt's sequence grows
    // with every admission), then by creation time; a full tie keeps the one
    // listed first. Ordering by creation time first would let two processes'
    // clocks, rather than the order they were admitted in, decide.
    const Submission* original = nullptr;
    for (const auto& submission : submissions) {
      if (conversation && submission.receipt.conversation != *conversation) continue;
      // With (sequence, created_ms) pairs, (3, 90) beats (5, 10), and (4, 10) beats (4, 20).
      if (!original || std::tie(submission.receipt.sequence, submission.receipt.created_ms) <
                           std::tie(original->receipt.sequence, original->receipt.created_ms)) {
        original = &submission;
      }
    }
    if (!original) return std::unexpected(orch_refusal("the original work submission is unavailable"));
    return WorkTemplate{.objective = original->spec.objective,
                        .artifacts = original->spec.artifacts,
                        .target = original->target};
  });
}

std::expected<void, OrchError> take_over_run(Orchestrator& orch, const std::string& run) {
  const auto* hooks = orch.hooks();
  if (hooks == nullptr || !hooks->settle_run) {
    return std::unexpected(orch_refusal("automation runs are not driven in this runtime"));
  }
  return hooks->settle_run(orch, run);
}

std::expected<Run, OrchError> answer_run_question(Orchestrator& orch, std::string_view run_id,
                                                  const std::optional<std::string>& question,
                                                  const std::optional<std::string>& digest, ApprovalDecision decision) {
  // The host's own approvals may grant a session or for good; a run's
  // question is one step of one execution, and nothing beyond it is granted.
  if (decision == ApprovalDecision::allow_session || decision == ApprovalDecision::allow_always) {
    return std::unexpected(orch_refusal("an execution approval applies only to this question"));
  }
  Run run = QIV_TRY(
      run_question_answer_txn(orch.store(), orch.project_id(), run_id, question, digest, decision, orch.now_ms()));
  // A repeated answer passes here too and emits again. When the takeover below fails, the decision
  // is already stored, so sending the same answer again retries the takeover.
  orch.events().emit(ev::Automation{run.automation, run.id});
  // A run whose driver is gone would never see the answer.
  if (!run.owner || !run_owner_is_alive(*run.owner)) QIV_TRY(take_over_run(orch, run.id));
  return run;
}

}  // namespace qiv::orchestrate
