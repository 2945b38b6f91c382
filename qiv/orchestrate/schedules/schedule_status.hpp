// What a list shows of one schedule: its one-line status and the outcome of
// its last task, both in the schedule's own time zone. The chat's /schedules
// table and the page's schedule views read the same row.
//
//   ScheduleStatusRow row = schedule_status_row(orch, schedule);
//   // row.status: "running now", "waits for you", "trying again at Mon 09:00",
//   // "trying again", "paused", "next Tue 09:00", "ran Mon 09:00",
//   // "did not finish Mon 09:00" or ""
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/schedules/schedule_state.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct ScheduleStatusRow {
  std::string id;
  std::string says;
  std::string objective;
  std::uint32_t runs = 0;
  ScheduleState state = ScheduleState::scheduled;
  std::string status;
  // "ran {time}" or "did not finish {time}" once the last task ended done or
  // failed; none for a cancelled, unfinished or missing last task.
  std::optional<std::string> last;
};

// The state is scheduled_run_state's; the last task is read from the
// orchestrator's state. Never fails.
ScheduleStatusRow schedule_status_row(Orchestrator& orch, const ScheduleRecord& schedule);

}  // namespace qiv::orchestrate
