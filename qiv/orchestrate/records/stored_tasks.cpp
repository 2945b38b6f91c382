/*
 * Turns stored JSON values into task records and gives failures the orchestrator's error kinds.
 * The list reader comes plain, with the reading error itself, and wrapped, with only that error's
 * message; the single load works inside the caller's transaction.
 */
#include "qiv/orchestrate/records/stored_tasks.hpp"

#include <utility>

#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<std::vector<TaskRecord>, rec::ReadError> read_task_records(std::span<const Json> values) {
  std::vector<TaskRecord> tasks;
  tasks.reserve(values.size());
  for (const auto& value : values) {
    auto task = TaskRecord::read_json(value);
    if (!task) return std::unexpected(std::move(task).error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}


std::expected<std::vector<TaskRecord>, OrchError> read_task_records_for_orchestrator(std::span<const Json> values) {
  auto tasks = read_task_records(values);
  if (!tasks) return std::unexpected(orch_json_error(std::move(tasks.error().message)));
  return std::move(*tasks);
}

std::expected<TaskRecord, OrchError> task_record_load_in_transaction(store::StoreTxn& tx, std::string_view id) {
  auto value = store::store_tx_record_get_scoped(tx, kTaskRecordKind, id);
  // The outer result is tested before the optional inside it: a failed read has no optional to
  // look at, and an empty one means no such task.
  if (!value) return std::unexpected(orch_store_error(std::move(value).error()));
  if (!*value) return std::unexpected(unknown_task_error(id));
  auto task = TaskRecord::read_json(**value);
  if (!task) return std::unexpected(orch_json_error(std::move(task.error().message)));
  return std::move(*task);
}

}  // namespace qiv::orchestrate
