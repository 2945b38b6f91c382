// A task record read exactly as the store holds it: one guarded transaction
// over the project (serialised with every other writer of the store) that
// refuses a row of another project and writes nothing. The schedule reads of
// the same kind are in schedules/schedule_store.hpp.
//
//   auto task = QIV_TRY(load_task_record(store, project, "t-1a2b3c4d"));
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// "no task `<id>`" when the store holds no such task.
[[nodiscard]] std::expected<TaskRecord, OrchError> load_task_record(store::Store& store, std::string_view project,
                                                                    std::string_view id);

}  // namespace qiv::orchestrate
