// Task and schedule records read exactly as the store holds them: each read
// is one guarded transaction over the project (serialised with every other
// writer of the store), refuses a row of another project and writes nothing.
//
//   auto task = QIV_TRY(load_task_record(store, project, "t-1a2b3c4d"));
//   auto schedule = QIV_TRY(find_schedule_record(store, project, id));   // none when gone
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kScheduleRemovedError = "the schedule was removed after admission";

// "no task `<id>`" when the store holds no such task.
[[nodiscard]] std::expected<TaskRecord, OrchError> load_task_record(store::Store& store, std::string_view project,
                                                                    std::string_view id);

// None when the store holds no such schedule.
[[nodiscard]] std::expected<std::optional<ScheduleRecord>, OrchError> find_schedule_record(store::Store& store,
                                                                                         std::string_view project,
                                                                                         std::string_view id);

// The stored form of an admitted schedule; "the schedule was removed after
// admission" when it is gone.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> reload_admitted_schedule(store::Store& store,
                                                                               std::string_view project,
                                                                               const ScheduleRecord& schedule);

}  // namespace qiv::orchestrate
