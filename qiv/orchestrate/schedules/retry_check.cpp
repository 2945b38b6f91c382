#include "qiv/orchestrate/schedules/retry_check.hpp"

#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

RetryCheck retry_schedule_check(Orchestrator& orch, std::string_view task) {
  std::optional<std::string> schedule_id;
  {
    auto s = orch.state();
    if (auto it = s->tasks.find(task); it != s->tasks.end()) schedule_id = it->second.record.schedule;
  }
  if (!schedule_id) return {};
  auto value = store::store_record_get(orch.store(), kScheduleKind, *schedule_id);
  if (!value) return {true, "could not read the schedule before retry: " + value.error().message};
  if (!*value) return {true, std::nullopt};
  auto schedule = ScheduleRecord::from_value(**value);
  if (!schedule) return {true, "could not read the schedule before retry: " + schedule.error().message};
  if (schedule->paused) return {true, std::nullopt};
  return {};
}

}  // namespace qiv::orchestrate
