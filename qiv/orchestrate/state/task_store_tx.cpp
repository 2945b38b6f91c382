/*
 * Claims a stored task for this process, reads a run together with its task, and saves a work
 * result, with the checks and the writes of each operation inside one guarded transaction. A
 * failed step returns its error from the transaction body, so a refusal late in the body also
 * undoes earlier writes. The functions meet in the stored task: the claim stamps the execution
 * owner, and the save accepts a result only from that owner. A saved result in turn lets a later
 * claim take up a failed or cancelled task.
 */
#include "qiv/orchestrate/state/task_store_tx.hpp"

#include <algorithm>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<ClaimedTask, OrchError> store_claim_task_tx(Orchestrator& orch, std::string_view id) {
  const std::string owner = orch.owner_id();
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<ClaimedTask, OrchError> {
        auto task = QIV_TRY(task_record_load_in_transaction(tx, id));
        // A recorded pid without its start stamp, or whose start differs, is
        // a later process that got the same id: not the claimer.
        const bool alive = task.execution_owner && task.pid && process_owner_alive(*task.pid, task.pid_start);
        if (task.state == TaskState::done) return ClaimedTask{std::move(task), false};
        const auto saved = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkResultKind, task.id)));
        // A dead claimer alone is enough for an unfinished task: running with a reused pid is
        // claimed. Failed or cancelled needs a saved result as well, else it stays as it ended.
        if (alive || (!is_unfinished(task.state) && !saved)) return ClaimedTask{std::move(task), false};
        // Unfinished tasks keep their state, so a running one is stored as running under its new
        // owner.
        if (task.state == TaskState::failed || task.state == TaskState::cancelled) task.state = TaskState::queued;
        task.stamp_execution(owner);
        QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task.id, task.write_json())));
        return ClaimedTask{std::move(task), true};
      });
}

std::expected<std::pair<Run, TaskRecord>, OrchError> store_read_run_and_task_tx(Orchestrator& orch,
                                                                                 std::string_view run_id,
                                                                                 std::string_view task_id) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(),
      [&](store::StoreTxn& tx) -> std::expected<std::pair<Run, TaskRecord>, OrchError> {
        auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, run_id));
        // The run is checked first, so when both are missing the error names the run.
        if (!run) return std::unexpected(orch_refusal(std::string(kRunUnavailable)));
        auto task = QIV_TRY(task_record_load_in_transaction(tx, task_id));
        return std::pair{std::move(*run), std::move(task)};
      });
}

std::expected<void, OrchError> store_save_work_result_tx(Orchestrator& orch, const WorkResultSave& save) {
  const std::string owner = orch.owner_id();
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
        const auto task = QIV_TRY(task_record_load_in_transaction(tx, save.task));
        // Both must match: the owner alone would let a result of another conversation land on this
        // task.
        if (task.conversation != save.result.conversation || task.execution_owner != owner) {
          return std::unexpected(orch_refusal(std::string(kNotResultOwner)));
        }
        const auto stored = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkResultKind, task.id)));
        // Saving an equal result again writes no second record but still goes on to the run, so a
        // repeated call succeeds.
        if (!stored) {
          QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkResultKind, task.id, save.result_json)));
        } else if (!json_equal(*stored, save.result_json)) {
          return std::unexpected(orch_refusal(std::string(kOtherSavedResult)));
        }
        // A task outside a run is finished here, with its result saved.
        if (!task.run) return {};
        auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, *task.run));
        // Refusing at this point also takes back the result inserted above.
        if (!run) return std::unexpected(orch_refusal("the execution is unavailable"));
        const bool named = std::ranges::any_of(run->steps, [&](const StepExecution& step) {
          return step.receipt && *step.receipt == task.id;
        });
        if (save.answer.empty() || !named) return {};
        run->output = Output{save.answer, {}};
        return store_record(tx, kRunKind, run->id, *run, false);
      });
}

}  // namespace qiv::orchestrate
