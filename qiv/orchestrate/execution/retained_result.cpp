/*
 * Turns a task's saved result into an ending and brings its work conversation in line with it.
 * Recovery reads the saved result, lets the caller record outputs, then checks that task and
 * conversation share a work scope before it appends the turn or compares the one already there.
 * From that point on, failures become text in a failed ending that still carries the answer. The
 * saved result stays in the store throughout; settling is a separate, later step that deletes it
 * once the task record itself holds the answer.
 */
#include "qiv/orchestrate/execution/retained_result.hpp"

#include <utility>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

namespace rs = runtime::session;

constexpr std::string_view kConversationDeleted = "the work conversation was deleted";
constexpr std::string_view kOtherProject = "the work conversation belongs to another project";
constexpr std::string_view kTurnMissing = "the saved work turn is missing";
constexpr std::string_view kConflicts = "the saved result conflicts with this conversation";
constexpr std::string_view kConversationUnavailable = "the saved conversation is unavailable";

// A failure of the recovery after the record was read: its own text.
using Failure = std::string;

// Reads inside the caller's transaction, so the task is seen in the same state as whatever else
// that transaction reads or deletes. An absent task and an unreadable record give different
// errors.
std::expected<TaskRecord, OrchError> tx_task(store::StoreTxn& tx, std::string_view task) {
  auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kTaskRecordKind, task)));
  if (!value) return std::unexpected(unknown_task_error(task));
  return orch_read(TaskRecord::read_json(*value));
}

// The finished turn a saved result stands for.
Turn saved_turn(const SavedResult& saved) {
  Turn turn = Turn::make(saved.index, saved.input);
  turn.answer = saved.answer;
  turn.cited = saved.cited;
  turn.metrics = saved.metrics;
  turn.cancelled = saved.cancelled;
  turn.steered = saved.steered;
  turn.ran_out = saved.ran_out;
  turn.incomplete = false;
  // An interrupted run is kept as a finished turn with a fixed error text, while the other flags
  // are copied across as they are.
  if (saved.interrupted) turn.error = std::string(rs::kInterruptedTurnError);
  return turn;
}

// Steps 4 to 10: the conversation brought up to date with the saved turn.
std::expected<void, Failure> bring_conversation_up_to_date(Orchestrator& orch, std::string_view task,
                                                           const SavedResult& saved) {
  // Opened as the task worker opens a run's conversation: only a work
  // conversation can hold the work's turn.
  auto opened = rs::session_record_decode(orch.store(), saved.conversation);
  // The outer value is a failed read, the inner one a conversation that is no longer there; each
  // gets its own text.
  if (!opened) return std::unexpected(opened.error().message());
  if (!*opened) return std::unexpected(std::string(kConversationDeleted));
  // Both references point into `opened`, which has to stay alive for the rest of the function.
  rs::OpenSession& session = **opened;
  const SessionRecord& record = session.record;

  auto task_project = retained_result_work_scope(orch, task, saved);
  if (!task_project) return std::unexpected(task_project.error().full_text());
  auto work_project = rs::session_work_context(orch.store(), record);
  if (!work_project) return std::unexpected(work_project.error().message());
  // Compared before anything is appended, so a turn cannot land in a conversation whose work scope
  // differs from the task's.
  if (*work_project != *task_project) return std::unexpected(std::string(kOtherProject));

  // Turns count from 0, so a count equal to the saved index means this turn is the next one. With
  // index 3, a count of 3 appends. A count of 4 or more means turn 3 should be there already, and
  // it is checked below, which is what makes a repeat harmless.
  if (record.turn_count == saved.index) {
    if (auto appended = rs::session_turn_record_append(orch.store(), session, saved_turn(saved)); !appended)
      return std::unexpected(appended.error().message());
    return {};
  }

  // Declared outside the transaction because the lambda's own return value carries success or
  // failure alone.
  std::optional<Json> turn;
  auto read = store::store_guarded_txn(orch.store(), orch.project_id(),
                                       [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
                                         turn = QIV_TRY(store::store_tx_session_turn_get(tx, saved.conversation,
                                                                                          saved.index));
                                         return {};
                                       });
  if (!read) return std::unexpected(read.error().full_text());
  if (!turn) return std::unexpected(std::string(kTurnMissing));
  auto text_is = [&](const char* key, const std::string& want) {
    auto at = turn->find(key);
    return at != turn->end() && at->is_string() && at->get<std::string>() == want;
  };
  // Position is not enough: another turn may have taken the index, so input and answer must both
  // match. A count below the index is a conflict even if a turn could be read there; with index 3,
  // count 2 and no stored turn, the missing-turn text above is returned instead.
  if (record.turn_count < saved.index || !text_is("input", saved.input) || !text_is("answer", saved.answer))
    return std::unexpected(std::string(kConflicts));
  return {};
}

}  // namespace

std::expected<std::optional<RetainedEnding>, OrchError> recover_retained_result(
    Orchestrator& orch, std::string_view task, const RecordWorkOutputs& record_outputs) {
  auto value = QIV_TRY(orch_store(store::store_record_get(orch.store(), kWorkResultKind, task)));
  if (!value) return std::nullopt;
  const SavedResult saved = QIV_TRY(orch_read(rec::read<SavedResult>(*value)));

  // Starts out as success, so without a callback the conversation step still runs. If recording
  // outputs fails, that step is skipped and the first failure is the one reported.
  std::expected<void, Failure> kept;
  if (record_outputs) {
    if (auto recorded = record_outputs(orch, task); !recorded) kept = std::unexpected(recorded.error().full_text());
  }
  if (kept) kept = bring_conversation_up_to_date(orch, task, saved);
  // Tested before `cancelled`, so a cancelled run whose conversation could not be updated ends
  // failed, with its answer and the reason, not cancelled.
  if (!kept)
    return RetainedEnding{.state = TaskState::failed,
                          .output = saved.answer,
                          .note = std::string(kRetainedNotePrefix) + kept.error()};
  // The answer is left out of this ending, but it is already in the conversation turn.
  if (saved.cancelled)
    return RetainedEnding{.state = TaskState::cancelled, .output = std::nullopt, .note = "cancelled"};
  return RetainedEnding{.state = TaskState::done, .output = saved.answer, .note = std::nullopt};
}

RunOutcome retained_outcome(RetainedEnding ending) {
  // Filled by position, so the order here must follow the fields of RunOutcome.
  return RunOutcome{std::move(ending.output), std::move(ending.note), std::nullopt, ending.state};
}

std::expected<std::string, OrchError> retained_result_work_scope(Orchestrator& orch, std::string_view task,
                                                                 const SavedResult& saved) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        // The task is read first, so when both are gone the error names the task and not the
        // conversation.
        const TaskRecord record = QIV_TRY(tx_task(tx, task));
        if (!QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, saved.conversation))))
          return std::unexpected(orch_refusal(std::string(kConversationUnavailable)));
        return record.execution_scope.value_or(orch.project_id());
      });
}

std::expected<void, OrchError> settle_retained_work_result(store::Store& store, std::string_view project,
                                                           std::string_view task) {
  // Comparing and deleting share one transaction, so the saved result is removed on the strength
  // of the same task state that was checked.
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkResultKind, task)));
    // Nothing retained counts as success, so settling twice does no harm.
    if (!value) return {};
    const SavedResult saved = QIV_TRY(orch_read(rec::read<SavedResult>(*value)));
    const TaskRecord record = QIV_TRY(tx_task(tx, task));
    // Both conditions are needed. A task that ended failed or cancelled, or done with a different
    // result, keeps its saved result, and recover_retained_result can still read it.
    if (record.state == TaskState::done && record.result == saved.answer)
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kWorkResultKind, task)));
    return {};
  });
}

}  // namespace qiv::orchestrate
