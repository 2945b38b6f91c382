// A project of many finished tasks, and the bare listing of their rows that
// the benches of operations over such a project compare against.
#pragma once

#include <benchmark/benchmark.h>

#include <expected>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::bench {

// Tasks "t-0" .. of the agent "writer", all done.
[[nodiscard]] inline std::expected<void, orchestrate::OrchError> put_done_tasks(store::StoreTxn& tx,
                                                                               const std::string& project, int count) {
  using namespace orchestrate;
  TaskSpec spec;
  spec.objective = "o";
  for (int i = 0; i < count; ++i) {
    auto task = TaskRecord::make("t-" + std::to_string(i), project, "writer", spec, std::nullopt, Budget{}, {}, 0);
    task.state = TaskState::done;
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskRecordKind, task.id, task.write_json())));
  }
  return {};
}

// One listing of the project's task rows; false unless it gave `count`.
inline bool task_rows_listed(store::Store& store, std::string_view project, std::size_t count) {
  auto rows = store::store_record_list(store, orchestrate::kTaskRecordKind, project);
  benchmark::DoNotOptimize(rows);
  return rows && rows->size() == count;
}

inline void list_task_rows(benchmark::State& state, store::Store& store, std::string_view project, std::size_t count) {
  for (auto _ : state) {
    if (!task_rows_listed(store, project, count)) state.SkipWithError("the listing failed");
  }
}

}  // namespace qiv::bench
