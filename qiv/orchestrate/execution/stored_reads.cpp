#include "qiv/orchestrate/execution/stored_reads.hpp"

#include <string>
#include <utility>

#include "qiv/orchestrate/records/stored_tasks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

std::expected<std::optional<ScheduleRecord>, OrchError> schedule_in_transaction(store::StoreTxn& tx,
                                                                               std::string_view id) {
  auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kScheduleKind, id)));
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(ScheduleRecord::from_value(*value)));
}

}  // namespace

std::expected<TaskRecord, OrchError> load_task_record(store::Store& store, std::string_view project,
                                                      std::string_view id) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<TaskRecord, OrchError> {
    return task_record_load_in_transaction(tx, id);
  });
}

std::expected<std::optional<ScheduleRecord>, OrchError> find_schedule_record(store::Store& store,
                                                                           std::string_view project,
                                                                           std::string_view id) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) { return schedule_in_transaction(tx, id); });
}

std::expected<ScheduleRecord, OrchError> reload_admitted_schedule(store::Store& store, std::string_view project,
                                                                 const ScheduleRecord& schedule) {
  auto found = QIV_TRY(find_schedule_record(store, project, schedule.id));
  if (!found) return std::unexpected(orch_refusal(std::string(kScheduleRemovedError)));
  return std::move(*found);
}

}  // namespace qiv::orchestrate
