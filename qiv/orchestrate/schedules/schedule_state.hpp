// The state of a schedule's latest execution, and schedules in words for
// replies to agents: "s-1a2b3c4d (writer, every day at 09:00, next Mon 09:00,
// scheduled): send the report".
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"

namespace qiv::orchestrate {

class Orchestrator;

enum class ScheduleState { scheduled, running, asking, retrying, succeeded, failed, paused };

// The state's name as the page and its class names read it: "scheduled",
// "running", "asking", ... (the names of its EnumForm below).
std::string_view schedule_state_name(ScheduleState state);

// The state in words for replies: its name, but "waiting for your answer"
// for asking.
std::string_view schedule_state_label(ScheduleState state);

// Derived on each call, never stored. An automation schedule reads its last
// run from the store without any orchestrator lock; an unreadable run is
// logged and counts as failed.
ScheduleState scheduled_run_state(Orchestrator& orch, const ScheduleRecord& schedule);

// The stored automation run; "the automation execution is unavailable" when
// there is none.
[[nodiscard]] std::expected<Run, OrchError> load_automation_run(Orchestrator& orch, std::string_view id);

inline constexpr std::size_t kScheduleListLimit = 10;

// "{id} ({agent}, {says}{, next <time>}, {state}): {objective cut to 60}".
std::string schedule_line_text(Orchestrator& orch, const ScheduleRecord& schedule);
// "Nothing is scheduled.", or "Scheduled: {line}; ...; and {n} more." with
// at most ten lines.
std::string schedules_text(Orchestrator& orch, std::span<const ScheduleRecord> schedules);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::ScheduleState> {
  static constexpr std::string_view names[] = {"scheduled", "running", "asking", "retrying",
                                                "succeeded", "failed",   "paused"};
};
