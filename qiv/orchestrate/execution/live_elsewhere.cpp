/*
 * Judges by the task records in the store, so work started by other runtimes is seen too, and
 * tells running work from leftovers by testing the recorded process.
 */
#include "qiv/orchestrate/execution/live_elsewhere.hpp"

#include <string>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> agent_live_elsewhere_check(Orchestrator& orch, std::string_view agent) {
  // Only this project's tasks: an agent of the same name in another project
  // is another agent.
  auto tasks = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [](store::StoreTxn& tx) -> std::expected<std::vector<TaskRecord>, OrchError> {
        auto values = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kTaskRecordKind)));
        return read_task_records_for_orchestrator(values);
      }));
  for (const auto& task : tasks) {
    // A record lacking a submission, an execution owner or a process id names no run that could be
    // checked, so it never blocks.
    if (task.owner != agent || !task.submission || !task.execution_owner || !task.pid) continue;
    // Compared by runtime, not by process: two runtimes may share one process, and the other's
    // task must still refuse.
    if (*task.execution_owner == orch.owner_id()) continue;
    if (process_owner_alive(*task.pid, task.pid_start)) {
      return std::unexpected(orch_refusal(std::string(kLiveElsewhereError)));
    }
  }
  return {};
}

}  // namespace qiv::orchestrate
