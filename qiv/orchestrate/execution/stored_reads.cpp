/*
 * Loads one task record inside a guarded transaction on its project, handing the loader's refusal
 * back to the caller as an OrchError.
 */
#include "qiv/orchestrate/execution/stored_reads.hpp"

#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

std::expected<TaskRecord, OrchError> load_task_record(store::Store& store, std::string_view project,
                                                      std::string_view id) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<TaskRecord, OrchError> {
    return task_record_load_in_transaction(tx, id);
  });
}

}  // namespace qiv::orchestrate
