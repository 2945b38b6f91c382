/*
 * Puts a failed or cancelled task back in the queue within one board change. retry_task checks the
 * stored task, has reopen_item bring back its work item, then writes the task; both work on the
 * same transaction and add to the same state and event list. Once the change has gone through, the
 * task is handed to the dispatch hook.
 */
#include "qiv/orchestrate/work/retry.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/orchestrate/work/settling.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

// An item that is not on the board is no error, and the task is then retried without it. The
// changes are made on a copy, which replaces the board's item only after both store operations
// have succeeded.
std::expected<void, OrchError> reopen_item(store::StoreTxn& tx, BoardChange& txn, const TaskRecord& task) {
  BoardState& state = txn.state;
  auto found = state.items.find(*task.item);
  if (found == state.items.end()) return {};
  WorkItem item = found->second;
  // Goes from the back of the list, so with several open tasks the refusal names the last one
  // listed. Tasks of the same owner are passed over, which also keeps the retried task from
  // blocking itself.
  for (auto id = item.tasks.rbegin(); id != item.tasks.rend(); ++id) {
    auto other = state.tasks.find(*id);
    if (other == state.tasks.end() || !is_unfinished(other->second.state) || other->second.owner == task.owner)
      continue;
    return std::unexpected(orch_refusal(item.id + " is being worked on by " + other->second.owner + " (" +
                                        other->second.id + "); wait for it or pick another item"));
  }
  item.blocked.reset();
  // A block is lifted in any state, but the finish time is cleared only when the item really moves
  // back to doing.
  if (item.state != WorkState::doing) {
    item.state = WorkState::doing;
    item.done_ms.reset();
  }
  work_item_log_append(item, task.owner, "running " + task.id + " again");
  QIV_TRY(work_item_put(tx, item));
  QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kWorkSettledKind, work_settled_id(item.id, task.id))));
  found->second = item;
  txn.events.push_back(ev::Work{.item = std::move(item), .by = task.owner});
  return {};
}

}  // namespace

std::expected<void, OrchError> retry_task(Orchestrator& orch, std::string_view id) {
  if (!orch.tasks().get(id)) return std::unexpected(unknown_task_error(id));
  // Filled inside the transaction callback and moved out by the second callback below.
  std::optional<TaskRecord> requeued;
  QIV_TRY(board_change_tx(
      orch,
      [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
        auto stored = txn.state.tasks.find(std::string(id));
        // The lookup above asked the orchestrator's own tasks; this one asks the board state,
        // where a task known only in memory is missing.
        if (stored == txn.state.tasks.end()) return std::unexpected(unknown_task_error(id));
        TaskRecord task = stored->second;
        if (task.submission && task.result)
          return std::unexpected(orch_refusal(
              "this task already has an answer; restore its saved result instead of repeating the work"));
        if (task.run) return std::unexpected(orch_refusal("retry this step through its automation execution"));
        if (task.execution_owner && task.pid && process_owner_alive(*task.pid, task.pid_start))
          return std::unexpected(orch_refusal("the task is still finishing; try again when it has stopped"));
        if (task.state != TaskState::failed && task.state != TaskState::cancelled)
          return std::unexpected(orch_refusal("task " + std::string(id) + " is " +
                                              std::string(task_state_name(task.state)) +
                                              "; only a failed or cancelled task runs again"));
        // Runs before the task is touched, so a refusal over the item leaves the task as it was.
        if (task.item) QIV_TRY(reopen_item(tx, txn, task));
        task.state = TaskState::queued;
        task.error.reset();
        task.started_ms.reset();
        task.finished_ms.reset();
        task.reported = false;
        // Allows exactly one more attempt: 1 made gives a limit of 2. At the largest value the
        // limit stays there, since adding one would wrap to 0.
        task.max_attempts = task.attempts == std::numeric_limits<std::uint32_t>::max() ? task.attempts
                                                                                       : task.attempts + 1;
        QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task.id, task.write_json())));
        stored->second = task;
        requeued = task;
        txn.events.push_back(ev::TaskQueued{.task = task.id, .reason = std::string(kRetryReason)});
        return {};
      },
      [&] { orch.tasks().retake(std::move(*requeued)); }));
  const OpeningHooks* hooks = orch.hooks();
  // Without a hook the task just stays queued and the retry succeeds. A dispatch error is returned
  // although the task has already been requeued.
  if (!hooks || !hooks->dispatch_ready) return {};
  return hooks->dispatch_ready(orch, std::string(id));
}

}  // namespace qiv::orchestrate
