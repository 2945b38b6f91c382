// The page's schedules: `schedules` lists the project's schedules as
// ScheduleView records (only those reporting to `session` when it names
// one), or, given `calendar` {from_ms, to_ms, timezone}, answers the
// calendar of scheduled work; `schedule` answers {schedule, runs} with the
// schedule's latest runs (`limit` at most 50, 20 when absent).
// `unschedule`, `schedule_pause`, `schedule_resume` and `schedule_run`
// {schedule} send the person's command and answer what it started ({} for
// the first three); `schedule_run` with a string `request` starts at most
// one run per request and answers {task or execution, receipt}.
// The records are the views of qiv/ui/views/schedule.hpp.
#pragma once

#include <cstdint>
#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {


[[nodiscard]] CallResult run_schedule_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
