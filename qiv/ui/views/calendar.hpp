// The calendar of a project's scheduled work over a window of at most 62
// days: the slots its schedules will start (planned), the tasks schedules
// have started and the automation runs, each with its start and end (UTC
// RFC 3339 texts), state, source record and source revision. It only reads.
//
//   auto doc = QIV_TRY(calendar_snapshot(store, project, from_ms, to_ms, "Europe/Madrid"));
//   // {"type":"qiv.calendar","version":1,"title":"Scheduled work","timezone":…,
//   //  "generated_at":…,"events":[{"id","title","start","end","all_day","end_known",
//   //  "state","delivery","source_record","source_revision","next_action"}…]}
//
// Refusals, each a plain text of kind Refused: "Calendar range must be at most 62 days" (an
// empty or reversed window, one longer than 62 days or ending after 9998),
// "Invalid calendar timezone", "the calendar has too many executions; choose
// a shorter period" (over 1,000 schedules, or 1,000 tasks and runs
// together), "Invalid stored schedule interval", "Stored schedule did not
// advance", "Calendar has more than 1000 occurrences; choose a shorter
// period", "Calendar exceeds the 1 MiB limit"; or the store's error (Store).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

inline constexpr std::uint64_t kCalendarLatestEndMs = 253'370'764'799'999;  // the last ms of 9998

struct CalendarRecords {
  std::vector<orchestrate::ScheduleRecord> schedules;  // newest first
  std::vector<orchestrate::TaskRecord> tasks;          // started by schedules, by created_ms
  std::vector<orchestrate::Run> runs;                  // by created_ms, then the open ones before the window
};

// The store read of the snapshot: one guarded transaction of the project.
[[nodiscard]] std::expected<CalendarRecords, UiError> calendar_records_read(store::Store& store,
                                                                            std::string_view project,
                                                                            std::uint64_t from_ms, std::uint64_t to_ms);

// "2026-03-01T09:00:00Z", "2026-03-01T09:00:00.25Z".
[[nodiscard]] std::expected<std::string, UiError> utc_timestamp_text(std::uint64_t ms);

// `now_ms` is read once, for generated_at.
[[nodiscard]] std::expected<Json, UiError> calendar_snapshot(
    store::Store& store, std::string_view project, std::uint64_t from_ms, std::uint64_t to_ms,
    const std::string& timezone, const std::function<std::uint64_t()>& now_ms = {});

}  // namespace qiv::ui
