// Task records as the store keeps them: one row of kind "orch_task" per task
// (kTaskRecordKind), id the task's id, scope the orchestrator's project, json
// the compact text of TaskRecord::write_json.
//
// The store hands rows back as parsed JSON values (a key repeated in the text
// keeps its last value); these read them. A list read stops at the first
// value that does not read and fails whole: nothing of it is returned and no
// value is skipped. A caller that must live with a damaged row reads the
// values one by one with TaskRecord::read_json.
//
//   auto tasks = store_guarded_txn(*store, project, [&](StoreTxn& tx) -> std::expected<std::vector<TaskRecord>, OrchError> {
//     auto values = store_tx_record_list_scope(tx, kTaskRecordKind);
//     if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
//     return read_task_records_for_orchestrator(*values);
//   });
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// The records in the order given, or the first value's reading error.
[[nodiscard]] std::expected<std::vector<TaskRecord>, rec::ReadError> read_task_records(std::span<const Json> values);

// As read_task_records, failing with the orchestrator's Json error that
// carries the reading error's message.
[[nodiscard]] std::expected<std::vector<TaskRecord>, OrchError> read_task_records_for_orchestrator(std::span<const Json> values);

// The task of that id within the open transaction's project: UnknownTask
// ("no task `<id>`") when there is none, Store for a store failure (another
// project's record included), Json when the stored value does not read.
[[nodiscard]] std::expected<TaskRecord, OrchError> task_record_load_in_transaction(store::StoreTxn& tx, std::string_view id);

}  // namespace qiv::orchestrate
