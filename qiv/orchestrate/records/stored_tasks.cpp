#include "qiv/orchestrate/records/stored_tasks.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Enough for every damaged record a store is likely to hold; past it the
// memory starts again, so a record may be logged once more.
constexpr std::size_t kDamagedRemembered = 1024;

}  // namespace

void damaged_record_skipped(std::string_view log_target, std::string_view kind, const Json& value,
                            std::string_view reason) {
  const auto id_member = value.is_object() ? value.find("id") : value.end();
  const std::string id = id_member != value.end() && id_member->is_string() ? id_member->get<std::string>() : "";
  {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::string key = std::string(kind) + '\n' + id + '\n' + std::string(reason);
    std::lock_guard lock(mutex);
    if (logged.contains(key)) return;
    if (logged.size() >= kDamagedRemembered) logged.clear();
    logged.insert(std::move(key));
  }
  log::warn(log_target, "skipping a damaged " + std::string(kind) + " record: " + std::string(reason),
            {{"id", id}});
}

std::vector<TaskRecord> readable_task_records(std::span<const Json> values, std::string_view log_target) {
  std::vector<TaskRecord> tasks;
  tasks.reserve(values.size());
  for (const auto& value : values) {
    auto task = TaskRecord::read_json(value);
    if (task) {
      tasks.push_back(std::move(*task));
    } else {
      damaged_record_skipped(log_target, kTaskRecordKind, value, task.error().message);
    }
  }
  return tasks;
}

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

std::expected<std::unordered_map<std::string, TaskRecord>, rec::ReadError> read_task_records_by_id(
    std::span<const Json> values) {
  std::unordered_map<std::string, TaskRecord> by_id;
  for (const auto& value : values) {
    auto task = TaskRecord::read_json(value);
    if (!task) return std::unexpected(std::move(task).error());
    auto id = task->id;
    by_id.insert_or_assign(std::move(id), std::move(*task));
  }
  return by_id;
}

std::expected<std::vector<TaskRecord>, OrchError> read_task_records_for_orchestrator(std::span<const Json> values) {
  auto tasks = read_task_records(values);
  if (!tasks) return std::unexpected(orch_json_error(std::move(tasks.error().message)));
  return std::move(*tasks);
}

std::expected<TaskRecord, OrchError> task_record_load_in_transaction(store::StoreTxn& tx, std::string_view id) {
  auto value = store::store_tx_record_get_scoped(tx, kTaskRecordKind, id);
  if (!value) return std::unexpected(orch_store_error(std::move(value).error()));
  if (!*value) return std::unexpected(unknown_task_error(id));
  auto task = TaskRecord::read_json(**value);
  if (!task) return std::unexpected(orch_json_error(std::move(task.error().message)));
  return std::move(*task);
}

}  // namespace qiv::orchestrate
