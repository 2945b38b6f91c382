/*
 * Keeps track of which admitted message holds a conversation's next turn and which process is
 * running it. A slot ties a turn index to a submission's receipt and, while claimed, to an owner.
 * Reading and checking look the slot up by the conversation's turn count, while claiming and
 * releasing start from the submission and use the turn in its receipt. Each guarded transaction
 * reads the records it decides on and makes its change together, so a decision does not rest on
 * state read earlier.
 */
#include "qiv/orchestrate/general/general_slots.hpp"

#include <variant>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/general/general_store.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/work/conversation_work.hpp"
#include "qiv/orchestrate/state/general_ownership.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/general_state.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

// The same text is given to the turn on a claim and compared with a waiting message in
// check_general_conversation. A change of format here therefore also changes which messages count
// as the one already admitted.
std::string admitted_message_text(const Submission& submission) {
  std::string text = submission.spec.objective;
  if (!trim_unicode_whitespace(submission.spec.context).empty()) text += "\n\n" + submission.spec.context;
  if (!submission.artifacts.empty()) {
    text += "\n\n== INPUTS ==";
    for (const auto& artifact : submission.artifacts)
      text += "\n- art:" + artifact.id + " " + artifact.name + " (" + artifact_kind_text(artifact.kind) + ")";
  }
  return text;
}

namespace {

// A slot without an owner counts as not alive. The start value is checked with the pid because a
// system can give the pid of an ended process to a new one.
bool owner_alive(const GeneralSlot& slot) {
  return slot.owner && process_owner_alive(slot.owner->pid, slot.owner->pid_start);
}

}  // namespace

std::expected<GeneralSlotRead, OrchError> general_slot_read(Orchestrator& orch, std::string_view conversation) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<GeneralSlotRead, OrchError> {
        auto session = QIV_TRY(tx_conversation(tx, conversation));
        if (!session.work_item) return std::unexpected(orch_refusal("this conversation has no work binding"));
        GeneralSlotRead out{.work_item = *session.work_item, .receipt = {}, .target = {}};
        // The turn count serves as the index of the next turn: at a count of 3 the slot looked up
        // is that of turn 3. Without a slot the receipt stays empty, which means that no message
        // is waiting there.
        if (auto slot = QIV_TRY(tx_slot(tx, conversation, session.turn_count))) out.receipt = slot->receipt;

        std::optional<Submission> newest;
        for (const auto& value : QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kSubmissionKind)))) {
          auto submission = QIV_TRY(orch_read(Submission::from_value(value)));
          // Submissions with a parent are passed over, so a child's target is not reported as the
          // conversation's own.
          if (submission.receipt.conversation != conversation || submission.receipt.parent) continue;
          // Listed by updated_at, then id: of equal sequences the later one wins.
          if (!newest || submission.receipt.sequence >= newest->receipt.sequence) newest = std::move(submission);
        }
        if (newest) out.target = std::move(newest->target);
        return out;
      });
}

std::expected<void, OrchError> check_general_conversation(Orchestrator& orch, std::string_view conversation,
                                                          std::string_view message) {
  // A conversation of the project without work has nothing to check: its
  // record as read just before (conversation_work) tells that without the
  // write transaction. Anything else is checked in the transaction.
  if (auto stored = stored_conversation(orch.store(), conversation);
      stored && *stored && (*stored)->project == orch.project_id() && !(*stored)->work_item) {
    return {};
  }
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
        auto session = QIV_TRY(tx_conversation(tx, conversation));
        if (!session.work_item) return {};
        auto item_value =
            QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkItemKind, *session.work_item)));
        if (!item_value) return std::unexpected(orch_refusal("the work item is unavailable"));
        auto item = QIV_TRY(orch_read(WorkItem::from_value(*item_value)));
        // A run blocks new messages while it is running, waits for approval or has completed; in
        // its other phases the check goes on to the slot.
        if (item.run) {
          auto run_value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kRunKind, *item.run)));
          if (!run_value) return std::unexpected(orch_refusal("the automation execution is missing"));
          auto run = QIV_TRY(orch_read(rec::read<Run>(*run_value)));
          if (run.phase == RunPhase::running || run.phase == RunPhase::waiting_approval ||
              run.phase == RunPhase::completed)
            return std::unexpected(orch_refusal("wait for this automation to finish before adding a message"));
        }
        auto slot = QIV_TRY(tx_slot(tx, conversation, session.turn_count));
        // Nothing is admitted for the next turn, so any text may go.
        if (!slot) return {};
        auto submission = QIV_TRY(tx_submission(tx, slot->receipt));
        if (!submission) return std::unexpected(orch_refusal("the admitted message is missing"));
        // Sending the waiting message again with exactly the same text passes this point, which
        // lets a turn be taken up again after the process that owned it has ended.
        if (admitted_message_text(*submission) != message)
          return std::unexpected(orch_refusal("this conversation has a different admitted message waiting to start"));
        // Liveness is judged by process and not by token, so a claim held by a process that still
        // runs refuses the message even when its text is the same.
        if (owner_alive(*slot))
          return std::unexpected(orch_refusal("this message is already starting; reopen the conversation"));
        return {};
      });
}

std::expected<SlotClaim, OrchError> claim_general_slot(Orchestrator& orch, std::string_view submission_id) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<SlotClaim, OrchError> {
        auto submission = QIV_TRY(tx_submission(tx, submission_id));
        if (!submission) return std::unexpected(orch_refusal("no work submission with that identity"));
        if (std::holds_alternative<AgentTarget>(submission->target))
          return std::unexpected(orch_refusal("this work runs with an agent"));
        // A turn that is no longer pending is an ordinary outcome and not an error: the caller
        // gets claimed = false with no text and must not run the model.
        if (QIV_TRY(general_work_result_record(tx, submission->receipt)) != GeneralWorkState::pending)
          return SlotClaim{};
        const auto& receipt = submission->receipt;
        if (!receipt.turn) return std::unexpected(orch_refusal("the General turn has no index"));
        auto slot = QIV_TRY(tx_slot(tx, receipt.conversation, *receipt.turn));
        if (!slot) return std::unexpected(orch_refusal("the admitted General turn is missing"));
        // A turn index alone does not prove ownership, since the slot may have been given to
        // another submission; the receipt id must agree as well.
        if (slot->receipt != submission->receipt.id)
          return std::unexpected(orch_refusal("the General turn belongs to another submission"));
        // The token is what release_general_ownership compares, while the pid and its start are
        // what owner_alive tests from any process.
        slot->owner = GeneralOwner{
            .token = orch.owner_id(), .pid = current_process_id(), .pid_start = current_process_start()};
        QIV_TRY(tx_slot_put(tx, receipt.conversation, *receipt.turn, *slot));
        return SlotClaim{.claimed = true, .admitted_text = admitted_message_text(*submission)};
      });
}

std::expected<void, OrchError> release_general_ownership(Orchestrator& orch, std::string_view submission_id) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
        auto submission = QIV_TRY(tx_submission(tx, submission_id));
        if (!submission) return std::unexpected(orch_refusal("the admitted message is missing"));
        const auto& receipt = submission->receipt;
        if (!receipt.turn) return std::unexpected(orch_refusal("this is not a General turn"));
        // Read before the slot because it settles what a missing or foreign slot means: for
        // cancelled work there is nothing left to release, for other work it is an error.
        const bool cancelled = QIV_TRY(general_work_result_record(tx, receipt)) == GeneralWorkState::cancelled;
        auto slot = QIV_TRY(tx_slot(tx, receipt.conversation, *receipt.turn));
        if (!slot) {
          if (cancelled) return {};
          return std::unexpected(orch_refusal("the admitted General turn is missing"));
        }
        if (slot->receipt != receipt.id) {
          if (cancelled) return {};
          return std::unexpected(orch_refusal("the General turn belongs to another submission"));
        }
        // A slot without an owner passes, so releasing the same turn twice succeeds.
        if (slot->owner && slot->owner->token != orch.owner_id())
          return std::unexpected(orch_refusal("another runtime owns this General turn"));
        // Cancelled work with no stored turn gives its slot up entirely. If the slot stayed, a new
        // message with other text would be refused as long as the conversation stands at that
        // turn.
        if (cancelled &&
            !QIV_TRY(orch_store(store::store_tx_session_turn_get(tx, receipt.conversation, *receipt.turn)))) {
          QIV_TRY(orch_store(store::store_tx_record_delete_scoped(
              tx, kGeneralSlotKind, general_slot_key(receipt.conversation, *receipt.turn))));
          return {};
        }
        // Only the owner is cleared. The receipt stays in the slot, so the turn remains bound to
        // its submission and can be claimed again while the work is pending.
        slot->owner.reset();
        return tx_slot_put(tx, receipt.conversation, *receipt.turn, *slot);
      });
}

}  // namespace qiv::orchestrate
