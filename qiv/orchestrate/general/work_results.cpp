/*
 * Settles how a message answered by General ended, and carries that ending to its work item. Both
 * public operations run their steps inside board_change_tx: the callback reads and writes through
 * the transaction, edits the items in change.state and queues events, and an error returned from
 * it undoes the whole. The stored result record is the mark that a message is settled, so it is
 * looked up before anything is written. The opening hook runs the same retaining step for
 * submissions found at load.
 */
#include "qiv/orchestrate/general/work_results.hpp"

#include <string>
#include <utility>

#include "qiv/orchestrate/general/general_store.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/orchestrate/work/general_state.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kUser = "user";
// Limits the answer or error quoted in a log line; the "finished: " in front is not counted.
constexpr std::size_t kLogTextChars = 200;

// The record's id is the submission's, which is what the lookup in retain_general_result relies
// on.
std::expected<void, OrchError> insert_result(store::StoreTxn& tx, const GeneralWorkResult& result) {
  return orch_store(store::store_tx_record_insert(tx, kGeneralResultKind, result.receipt, result.write_json()));
}

// Brings the item up to date with how its message ended.
void apply_result(WorkItem& item, const GeneralWorkResult& result) {
  switch (result.state) {
    case GeneralWorkState::completed:
      item.state = WorkState::done;
      // The time the result carries, not the time of this call, so a turn settled late at an
      // opening keeps its own end.
      item.done_ms = result.at_ms;
      item.blocked.reset();
      work_item_log_append(item, kUser, "\nfinished: " + clip_trimmed(result.answer.value_or(""), kLogTextChars));
      break;
    case GeneralWorkState::cancelled:
      // A cancelled message puts the item back among those to do and lifts an earlier block.
      item.state = WorkState::todo;
      item.blocked.reset();
      work_item_log_append(item, kUser, "cancelled");
      break;
    case GeneralWorkState::failed:
    case GeneralWorkState::interrupted: {
      std::string reason = result.error.value_or("the conversation was interrupted");
      // The item's state stays as it was and only the block is set. It holds the reason in full,
      // while the log line below is clipped.
      item.blocked = reason;
      work_item_log_append(item, kUser, clip_trimmed(reason, kLogTextChars));
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::expected<std::optional<GeneralWorkResult>, OrchError> retain_general_result(Orchestrator& orch,
                                                                                 std::string_view submission_id) {
  std::optional<GeneralWorkResult> result;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& change) -> std::expected<void, OrchError> {
    auto submission = QIV_TRY(tx_submission(tx, submission_id));
    if (!submission) return std::unexpected(orch_refusal("no work submission with that identity"));
    // Looked up before settling, to tell a result kept by an earlier call from one worked out now.
    const bool stored = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kGeneralResultKind, submission_id)))
                            .has_value();
    result = QIV_TRY(general_work_result_settle(tx, submission->receipt));
    // Both cases succeed without a write or an event: a stored result is still handed back, and a
    // turn that has not ended gives an empty optional.
    if (stored || !result) return {};
    QIV_TRY(insert_result(tx, *result));

    auto item = change.state.items.find(submission->receipt.work);
    // An item no longer on the boards is no error here; the result stays stored.
    if (item == change.state.items.end()) return {};
    for (const auto& task_id : item->second.tasks) {
      auto task = change.state.tasks.find(task_id);
      // One unfinished task keeps the item as it is, though the result is already written. A later
      // call finds that result and stops earlier, so the item is not changed by it either. Task
      // ids without a task are passed over.
      if (task != change.state.tasks.end() && is_unfinished(task->second.state)) return {};
    }
    apply_result(item->second, *result);
    QIV_TRY(work_item_put(tx, item->second));
    // Queued after the change, because the event carries a copy of the item.
    change.events.push_back(ev::Work{.item = item->second, .by = std::string(kUser)});
    return {};
  }));
  return result;
}

std::expected<bool, OrchError> cancel_work(Orchestrator& orch, std::string_view submission_id) {
  bool cancelled = false;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& change) -> std::expected<void, OrchError> {
    auto submission = QIV_TRY(tx_submission(tx, submission_id));
    if (!submission) return std::unexpected(orch_refusal("the admitted message is unavailable"));
    const auto& receipt = submission->receipt;
    // A slot claimed by a live process counts as started: that process may
    // already be past its last look at the state, and would run the turn
    // under a result that says it was cancelled.
    if (QIV_TRY(general_work_result_record(tx, receipt)) != GeneralWorkState::pending) return {};
    // An agent's receipt has no turn, and the steps below dereference it.
    if (!receipt.turn) return std::unexpected(orch_refusal("this work uses an agent"));
    // A stored turn means the message has run, even if nobody has kept its result yet.
    if (QIV_TRY(orch_store(store::store_tx_session_turn_get(tx, receipt.conversation, *receipt.turn)))) return {};

    GeneralWorkResult result{.receipt = receipt.id,
                             .conversation = receipt.conversation,
                             .turn = *receipt.turn,
                             .state = GeneralWorkState::cancelled,
                             .answer = std::nullopt,
                             .error = std::nullopt,
                             .outputs = {},
                             .at_ms = orch.now_ms()};
    // Written ahead of the checks on slot and item; a refusal by either takes the record back with
    // the transaction.
    QIV_TRY(insert_result(tx, result));

    auto slot = QIV_TRY(tx_slot(tx, receipt.conversation, *receipt.turn));
    if (!slot) return std::unexpected(orch_refusal("the admitted General turn is missing"));
    // Removing the ownerless slot leaves nothing to claim for this turn. A slot that still names
    // an owner is left in place; the check above has already ruled out a live one.
    if (!slot->owner)
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(
          tx, kGeneralSlotKind, general_slot_key(receipt.conversation, *receipt.turn))));

    auto item = change.state.items.find(receipt.work);
    if (item == change.state.items.end()) return std::unexpected(orch_refusal("the work item is unavailable"));
    // Only the log grows; the item's state and block stay as they were, unlike in apply_result.
    work_item_log_append(item->second, kUser, "cancelled before starting");
    QIV_TRY(work_item_put(tx, item->second));
    change.events.push_back(ev::Work{.item = item->second, .by = std::string(kUser)});
    // Set last, so true is returned only after each step has gone through.
    cancelled = true;
    return {};
  }));
  return cancelled;
}

OpeningHooks with_general_results(OpeningHooks hooks) {
  // Replaces a resync hook already set and keeps the other hooks. The result itself is dropped, so
  // a turn that has not ended counts as success.
  hooks.resync_work_submission = [](Orchestrator& orch,
                                    const std::string& submission) -> std::expected<void, OrchError> {
    QIV_TRY(retain_general_result(orch, submission));
    return {};
  };
  return hooks;
}

}  // namespace qiv::orchestrate
